#include <gtest/gtest.h>

#include <regex>

#include "zarn/base/Logger.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using test::ScopedLogCapture;

Logger::LevelRule Rule(const char* pattern, int32_t level) {
  return Logger::LevelRule{std::regex(pattern, std::regex::ECMAScript), level};
}

TEST(LoggerTest, ThresholdIsInclusiveAndAlwaysLogPassesOff) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto log = logger->CreateComponent("comp", {});
  EXPECT_EQ(log->Threshold(), Logger::Info);
  log->Log(Logger::Info, "at threshold");
  log->Log(Logger::Debug, "below");
  logger->ApplyRegexRules({Rule("comp", Logger::Off)});
  log->Log(Logger::Error, "hidden");
  log->Log(Logger::AlwaysLog, "always");
  EXPECT_EQ(capture->Messages(), (std::vector<std::string>{"at threshold", "always"}));
}

TEST(LoggerTest, LastMatchingRuleWinsAndRulesMatchWholeNames) {
  auto logger = Logger::Create();
  logger->ApplyRegexRules({Rule(".*sess.*", 30), Rule("rtc_sess", 50), Rule("rtc", 20)});
  EXPECT_EQ(logger->CreateComponent("rtc_sess", {})->Threshold(), 50);
  EXPECT_EQ(logger->CreateComponent("sessions", {})->Threshold(), 30);
  EXPECT_EQ(logger->CreateComponent("video", {})->Threshold(), 40);
  EXPECT_EQ(logger->CreateComponent("rtc", {})->Threshold(), 20);
}

TEST(LoggerTest, RulesApplyToLiveComponentsAndUnmatchedKeepTheirThreshold) {
  auto logger = Logger::Create();
  auto a = logger->CreateComponent("alpha", {});
  auto b = logger->CreateComponent("beta", {});
  logger->ApplyRegexRules({Rule("alpha", 20), Rule("beta", 50)});
  EXPECT_EQ(a->Threshold(), 20);
  logger->ApplyRegexRules({Rule("beta", 60)});
  EXPECT_EQ(a->Threshold(), 20);  // not reset to 40
  EXPECT_EQ(b->Threshold(), 60);
  EXPECT_EQ(logger->CreateComponent("alpha2", {})->Threshold(), 40);
}

TEST(LoggerTest, ChildrenInheritFieldsAndReceiveLaterOnes) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto parent = logger->CreateComponent("rtc_control", {{"conn", "17"}});
  auto child = parent->CreateSubComponent("in", {{"dir", "in"}});
  EXPECT_EQ(child->Name(), "rtc_control.in");
  { auto dead = parent->CreateChild("gone"); }
  parent->AddFields({{"peer", "host"}});
  child->Log(Logger::Info, "x");
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fieldValues, (std::vector<std::string>{"17", "in", "host"}));
  EXPECT_EQ(parent->GetFields().size(), 2u);
}

TEST(LoggerTest, FormatsOnTheCallerAndBadTemplatesBecomeText) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto log = logger->CreateComponent("fmt", {});
  log->Log(Logger::Info, "{} and {:02} {:#x}", std::string("a"), 7, 255u);
  log->Log(Logger::Warn, "{} {}", 1);
  log->Log(Logger::Info, "plain {} stays");
  log->InfoPrintf("%s=%i", "n", 3);
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "a and 07 0xff");
  EXPECT_EQ(lines[1].message.rfind("1 BAD LOG ENTRY: ", 0), 0u) << lines[1].message;
  EXPECT_GT(lines[1].message.size(), std::string("1 BAD LOG ENTRY: ").size());
  EXPECT_EQ(lines[1].level, Logger::Warn);
  EXPECT_EQ(lines[2].message, "plain {} stays");
  EXPECT_EQ(lines[3].message, "n=3");
}

TEST(LoggerTest, LinePrefixFormat) {
  Logger::LogEntry entry;
  entry.level = static_cast<Logger::Level>(70);
  entry.component = "name";
  entry.fields = {{"conn", "17"}, {"peer", "host"}};
  entry.threadId = 9876;
  entry.time = TimeVal(1741352553, 45999);
  fmt::memory_buffer out;
  Logger::FormatLinePrefix(out, entry);
  const std::string prefix(out.data(), out.size());
  const std::regex shape(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:045 \d+:9876 UNKNOWN \[name 17 host\] )");
  EXPECT_TRUE(std::regex_match(prefix, shape)) << prefix;

  entry.fields.clear();
  entry.level = Logger::Info;
  out.clear();
  Logger::FormatLinePrefix(out, entry);
  EXPECT_NE(std::string(out.data(), out.size()).find(" INFO [name] "), std::string::npos);
}

TEST(LoggerTest, LevelNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {10, "SENSITIVE"}, {20, "TRACE"}, {30, "DEBUG"},      {40, "INFO"},   {50, "WARN"},
      {60, "ERROR"},     {255, "OFF"},  {256, "ALWAYSLOG"}, {70, "UNKNOWN"}};
  for (const auto& [level, name] : cases) EXPECT_STREQ(Logger::LevelName(level), name);
}

class CountingFilter : public Logger::LogFilter {
 public:
  std::vector<std::shared_ptr<Logger::LogEntry>> Filter(
      std::shared_ptr<Logger::LogEntry> entry) override {
    ++seen;
    if (entry->Message() == "drop") return {};
    return {entry, entry};
  }
  int seen = 0;
};

TEST(LoggerTest, FilterRunsOnTheLoggerThreadBeforeTheSinks) {
  auto logger = Logger::Create();
  ScopedLogCapture capture(logger);
  auto filter = std::make_shared<CountingFilter>();
  logger->SetFilter(filter);
  auto log = logger->CreateComponent("f", {});
  log->Log(Logger::Info, "drop");
  log->Log(Logger::Info, "twice");
  logger->LogMessage("raw", {{"k", "v"}}, Logger::Error, "unformatted {}");
  EXPECT_EQ(capture->Messages(),
            (std::vector<std::string>{"twice", "twice", "unformatted {}", "unformatted {}"}));
  EXPECT_EQ(filter->seen, 3);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

class KeepLastFilter : public Logger::LogFilter {
 public:
  std::vector<std::shared_ptr<Logger::LogEntry>> Filter(
      std::shared_ptr<Logger::LogEntry> entry) override {
    last = entry;
    return {entry};
  }
  std::shared_ptr<Logger::LogEntry> last;
};

// Entries are reused once written: nothing of an earlier entry may leak into a later one, and
// an entry a filter still holds must stay as it was.
TEST(LoggerTest, ReusedEntriesCarryNothingOver) {
  auto logger = Logger::Create();
  test::ScopedLogCapture capture(logger);
  auto with = logger->CreateComponent("with", {{"k", "v"}});
  auto without = logger->CreateComponent("without", {});
  for (int i = 0; i < 50; ++i) {
    with->Log(Logger::Info, "a fairly long message number {} with padding", i);
    capture->Flush();
    without->Log(Logger::Info, "{}", i);
  }
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(lines[2 * i + 1].message, std::to_string(i));
    EXPECT_TRUE(lines[2 * i + 1].fieldValues.empty());
    EXPECT_EQ(lines[2 * i + 1].component, "without");
  }

  auto keep = std::make_shared<KeepLastFilter>();
  logger->SetFilter(keep);
  with->Log(Logger::Info, "kept");
  capture->Flush();
  for (int i = 0; i < 10; ++i) without->Log(Logger::Info, "other");
  capture->Flush();
  logger->SetFilter(nullptr);
  without->Log(Logger::Info, "after");
  capture->Flush();
  ASSERT_TRUE(keep->last);
  EXPECT_EQ(keep->last->Message(), "other");
}

}  // namespace
}  // namespace zarn
