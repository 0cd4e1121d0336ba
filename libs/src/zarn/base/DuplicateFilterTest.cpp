/*
 * Checks which entries DuplicateFilter lets through, first on filters built in the test and then
 * on the one installed in the process logger. The direct tests feed hand-made entries and inspect
 * the vector the filter fills; the last one logs through a component and reads back what a
 * capturing sink received. The expected counts follow from kPassedRepeats being 5, so a change of
 * that constant must be matched here.
 */
#include "zarn/base/DuplicateFilter.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// Fills in a level and a field that differ from those of the filter's own entries, so a test can
// tell a passed entry from a made one.
std::shared_ptr<Logger::LogEntry> Entry(const std::string& text,
                                        const std::string& component = "comp") {
  auto entry = std::make_shared<Logger::LogEntry>();
  entry->level = Logger::Info;
  entry->component = component;
  entry->fields = {{"conn", "1"}};
  entry->message.append(std::string_view(text));
  return entry;
}

// Runs the texts through one filter and returns what it passes, as "component:text".
std::vector<std::string> Filtered(const std::vector<std::string>& texts) {
  DuplicateFilter filter;
  std::vector<std::string> out;
  std::vector<std::shared_ptr<Logger::LogEntry>> passed;
  for (const std::string& text : texts) filter.Filter(Entry(text), passed);
  for (const auto& e : passed) out.push_back(e->component + ":" + std::string(e->Message()));
  return out;
}

TEST(DuplicateFilterTest, CollapsesRunsAndSummarisesOnlyDroppedCopies) {
  const std::string notice = "DUPE:Suppressing duplicate log messages...";
  std::vector<std::string> ten(10, "a");
  ten.push_back("b");
  // Ten copies leave the repeat count at 9: five pass, the sixth becomes the notice, and 9 - 5 = 4
  // are reported as dropped once "b" arrives.
  EXPECT_EQ(Filtered(ten),
            (std::vector<std::string>{"comp:a", "comp:a", "comp:a", "comp:a", "comp:a", notice,
                                      "DUPE:Suppressed 4 messages: a", "comp:b"}));
  // Six copies: the sixth became the notice, none was dropped, so no summary.
  EXPECT_EQ(Filtered({"a", "a", "a", "a", "a", "a", "b"}),
            (std::vector<std::string>{"comp:a", "comp:a", "comp:a", "comp:a", "comp:a", notice,
                                      "comp:b"}));
  EXPECT_EQ(Filtered({"a", "a", "b", "a", "b"}),
            (std::vector<std::string>{"comp:a", "comp:a", "comp:b", "comp:a", "comp:b"}));
  // A run ends only at a different text; the empty text is a text like any other.
  EXPECT_EQ(Filtered({"", "", "x"}), (std::vector<std::string>{"comp:", "comp:", "comp:x"}));
}

TEST(DuplicateFilterTest, ComparesTextOnlyAndMadeEntriesAreWarnings) {
  DuplicateFilter filter;
  std::vector<std::shared_ptr<Logger::LogEntry>> out;
  // Seven copies alternate in component and level yet form one run. Indexes 0 to 4 hold passed
  // copies, 5 the notice, 6 the summary for the one dropped copy and 7 the different entry, hence
  // eight in all.
  for (int i = 0; i < 7; ++i) {
    auto e = Entry("same", i % 2 ? "video" : "audio");
    e->level = i % 2 ? Logger::Error : Logger::Debug;
    filter.Filter(e, out);
  }
  filter.Filter(Entry("other"), out);
  ASSERT_EQ(out.size(), 8u);
  for (size_t i : {5u, 6u}) {
    EXPECT_EQ(out[i]->level, Logger::Warn);
    EXPECT_EQ(out[i]->component, "DUPE");
    EXPECT_TRUE(out[i]->fields.empty());
    EXPECT_GT(out[i]->time.seconds, 0);
  }
  EXPECT_EQ(out[6]->Message(), "Suppressed 1 messages: same");
}

TEST(DuplicateFilterTest, ProcessLoggerFiltersDuplicates) {
  auto logger = Logger::Instance();
  // The counts below hold only with this filter installed, so the test stops here if it is not.
  ASSERT_NE(dynamic_cast<DuplicateFilter*>(logger->GetFilter().get()), nullptr);
  test::ScopedLogCapture capture;
  auto log = logger->CreateComponent("dupe_test", {});
  for (int i = 0; i < 10; ++i) log->Log(Logger::Info, "repeated line of dupe_test");
  log->Log(Logger::Info, "different line of dupe_test");
  const auto messages = capture->Messages();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[4], "repeated line of dupe_test");
  EXPECT_EQ(messages[5], "Suppressing duplicate log messages...");
  EXPECT_EQ(messages[6], "Suppressed 4 messages: repeated line of dupe_test");
  EXPECT_EQ(messages[7], "different line of dupe_test");
}

}  // namespace
}  // namespace zarn
