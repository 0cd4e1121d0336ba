#include "zarn/base/JSONConfigSink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

using test::CapturingLogSink;

TEST(LevelRuleTest, BadLevelNameOrPatternGivesARuleWithoutEffect) {
  const struct {
    const char* pattern;
    const char* level;
    int32_t expected;  // the rule's level; 40 with the empty pattern when it is without effect
    bool matchesRtc;
  } cases[] = {
      {"rtc", "sensitive", 10, true},  {"rt.", "trace", 20, true}, {"rtc", "debug", 30, true},
      {"rtc", "info", 40, true},       {"rtc", "warn", 50, true},  {"rtc", "off", 255, true},
      {"rtc", "error", 40, false},     {"rtc", "INFO", 40, false}, {"rtc", "40", 40, false},
      {"rtc", "alwayslog", 40, false}, {"(", "warn", 40, false},   {"r", "warn", 50, false},
  };
  for (const auto& c : cases) {
    const Logger::LevelRule rule = MakeLevelRule(c.pattern, c.level);
    EXPECT_EQ(rule.level, c.expected) << c.pattern << " " << c.level;
    EXPECT_EQ(std::regex_match("rtc", rule.pattern), c.matchesRtc) << c.pattern << " " << c.level;
  }
  EXPECT_FALSE(std::regex_match("rtc_sess", MakeLevelRule("rtc", "warn").pattern));
}

class JSONConfigSinkTest : public ::testing::Test {
 protected:
  JSONConfigSinkTest() : capture_(logger_) {
    // The watcher's trace and debug lines are asserted on; the files' rules never name it.
    logger_->ApplyRegexRules({MakeLevelRule("logger.json", "trace")});
  }
  ~JSONConfigSinkTest() override {
    // The watcher holds the logger; leave no sink list that keeps it alive.
    logger_->SetSinks({});
  }

  // Writes the rules file with a modification time `second` seconds after a fixed point, so
  // that each edit is seen as a change (or deliberately not).
  void WriteRules(const std::string& text, int64_t second) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    timespec times[2] = {{1700000000 + second, 0}, {1700000000 + second, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  int32_t ThresholdOf(const std::string& name) {
    return logger_->CreateComponent(name, {})->Threshold();
  }
  // The watcher's own lines at `level` or above.
  std::vector<std::string> WatcherLines(int32_t level) {
    std::vector<std::string> out;
    for (const auto& line : capture_->Lines()) {
      if (line.component == "logger.json" && line.level >= level) out.push_back(line.message);
    }
    return out;
  }

  test::ScopedTempDir dir_;
  const std::string path_ = dir_.Join("ServiceLogger.cfg");
  std::shared_ptr<Logger> logger_ = Logger::Create();
  test::ScopedLogCapture capture_;
};

TEST_F(JSONConfigSinkTest, LoadsRulesAtConstructionLastMatchWins) {
  WriteRules(R"([
    // comments are accepted
    {"regex": "rtc.*", "level": "debug", "note": "ignored"},
    {"regex": "rtc_venc.*", "level": "warn"},
    {"regex": "rtc", "level": "error"},  /* without effect */
    {"regex": 5, "level": "off"},
    {"regex": "video", "level": 40}
  ])",
             0);
  JSONConfigSink sink(logger_, path_);
  EXPECT_EQ(ThresholdOf("rtc_sess"), 30);
  EXPECT_EQ(ThresholdOf("rtc_venc_amap"), 50);
  EXPECT_EQ(ThresholdOf("rtc"), 30);
  EXPECT_EQ(ThresholdOf("5"), 255);
  EXPECT_EQ(ThresholdOf("video"), 40);
  EXPECT_EQ(ThresholdOf("perftrace"), 40);
}

TEST_F(JSONConfigSinkTest, InvalidFilesChangeNothingAndSayWhy) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"regex": "a", "level": "warn"})", "Expected array in config"},
      {R"([{"regex": "a", "level": "warn"}, "text"])", "Expected object inside config array"},
      {R"([{"regex": "a", "level": "warn"}, {"regex": "b"}])", "Required 'regex' and 'level'"},
      {R"([{"regex": "a", "level": ""}])", "Required 'regex' and 'level'"},
      {R"([{"regex": ["a"], "level": "warn"}])", "Required 'regex' and 'level'"},
      {R"([{"regex": "a", "level": {"x": 1}}])", "Required 'regex' and 'level'"},
      {R"([{"regex": "a", "level": "warn"})", "Could not parse config: "},
      {"[]", "Not apply regex rules"},
  };
  int64_t second = 0;
  WriteRules(R"([{"regex": "a", "level": "trace"}])", second);
  JSONConfigSink sink(logger_, path_);
  auto a = logger_->CreateComponent("a", {});
  ASSERT_EQ(a->Threshold(), 20);
  for (const auto& c : cases) {
    capture_->Clear();
    WriteRules(c.text, ++second);
    sink.LoadIfChanged();
    const auto errors = WatcherLines(Logger::Error);
    ASSERT_FALSE(errors.empty()) << c.text;
    EXPECT_EQ(errors.front().rfind(c.error, 0), 0u) << c.text << " gave " << errors.front();
    EXPECT_EQ(errors.back(), "Not apply regex rules") << c.text;
    EXPECT_EQ(a->Threshold(), 20) << c.text;
    EXPECT_EQ(ThresholdOf("a"), 20) << c.text;  // the rule list is still in force
  }
}

TEST_F(JSONConfigSinkTest, BrokenFileIsNotReadAgainUntilItChanges) {
  WriteRules("[ broken", 0);
  JSONConfigSink sink(logger_, path_);
  sink.LoadIfChanged();
  EXPECT_EQ(WatcherLines(Logger::Error).size(), 2u);  // the parse error and "Not apply..."
  ASSERT_FALSE(WatcherLines(Logger::Trace).empty());
  EXPECT_EQ(WatcherLines(Logger::Trace).back(),
            "Config file has not changed since it was last loaded");
  // An edit within the second of the last load is not seen; a later one is.
  WriteRules(R"([{"regex": "a", "level": "warn"}])", 0);
  sink.LoadIfChanged();
  EXPECT_EQ(ThresholdOf("a"), 40);
  WriteRules(R"([{"regex": "a", "level": "warn"}])", 1);
  sink.LoadIfChanged();
  EXPECT_EQ(ThresholdOf("a"), 50);
  const auto debug = WatcherLines(Logger::Debug);
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug.back(), "Applying 1 regex rules");
  EXPECT_EQ(debug[debug.size() - 2], "Loading config file: " + path_);
}

TEST_F(JSONConfigSinkTest, DeletedFileKeepsTheLastThresholds) {
  WriteRules(R"([{"regex": "a", "level": "debug"}])", 0);
  JSONConfigSink sink(logger_, path_);
  auto a = logger_->CreateComponent("a", {});
  ASSERT_EQ(unlink(path_.c_str()), 0);
  sink.LoadIfChanged();
  EXPECT_EQ(a->Threshold(), 30);
  EXPECT_EQ(ThresholdOf("a"), 30);
  ASSERT_FALSE(WatcherLines(Logger::Trace).empty());
  EXPECT_EQ(WatcherLines(Logger::Trace).back(), "Config file not found: " + path_);
}

// The watcher rides on the log stream: an edit takes effect at the first entry written more
// than 10 seconds after the previous check, and only then.
TEST_F(JSONConfigSinkTest, EditAppliesAtTheFirstEntryAfterTheCheckInterval) {
  WriteRules(R"([{"regex": "video", "level": "warn"}])", 0);
  CapturingLogSink::Flush();  // nothing queued may straddle the change of clock
  test::ManualClock clock;
  auto sink = std::make_shared<JSONConfigSink>(logger_, path_);
  auto sinks = logger_->GetSinks();
  sinks.push_back(sink);
  logger_->SetSinks(sinks);
  auto perftrace = logger_->CreateComponent("perftrace", {});
  auto app = logger_->CreateComponent("app", {});
  // Logs one entry and waits until the logger thread has handed it to the watcher.
  auto logOne = [&](const char* text) {
    app->Log(Logger::Info, text);
    CapturingLogSink::Flush();
  };

  logOne("first check");  // the first entry always checks; the file is unchanged
  WriteRules(R"([{"regex": "video", "level": "warn"}, {"regex": "perftrace", "level": "trace"}])",
             1);
  clock.Advance(TimeVal::FromSeconds(5));
  logOne("too early");
  clock.Advance(TimeVal::FromSeconds(5));
  logOne("exactly 10 s: still too early");
  EXPECT_EQ(perftrace->Threshold(), 40);
  clock.AdvanceUs(1);
  logOne("now");
  EXPECT_EQ(perftrace->Threshold(), 20);
  EXPECT_EQ(ThresholdOf("perftrace"), 20);
  EXPECT_EQ(ThresholdOf("video"), 50);
  CapturingLogSink::Flush();  // the watcher's own lines
}

}  // namespace
}  // namespace zarn
