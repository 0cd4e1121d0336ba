/*
 * Checks the once-only start-up of the older stack and the log stream it is given. Start-up cannot
 * be undone or repeated within a process, so those tests run in child processes: Checks collects
 * mismatches there, and the exit code carries the result to the parent. The stream tests need no
 * start-up and call the object directly in the test process.
 */
#include "zarn/connect/cloud/InitRtcStack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rtc/Logging.h"
#include "rtc/NetSim.h"
#include "webrtc/Trace.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace {

using zarn::Logger;

void SetWrtcThreshold(int32_t level) {
  Logger::Instance()->ApplyRegexRules({{std::regex("wrtc"), level}});
}

// Checks made in a child process; what failed is printed there and makes the exit code 1.
class Checks {
 public:
  // A failed gtest expectation in the child would not fail the parent, which judges by the exit
  // code. Recording mismatches also lets one run report several of them.
  template <typename A, typename B>
  void Equal(const A& actual, const B& expected, const char* what) {
    if (actual == expected) return;
    std::ostringstream out;
    out << what << ": " << actual << " (expected " << expected << ")";
    failures_.push_back(out.str());
  }
  int ExitCode() const {
    for (const std::string& f : failures_) std::cerr << f << "\n";
    return failures_.empty() ? 0 : 1;
  }

 private:
  std::vector<std::string> failures_;
};

// The brackets keep entry borders and empty entries visible: no entries give "", one empty entry
// gives "[]", and two give "[a][b]".
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "[" + line + "]";
  return out;
}

struct StartUpCase {
  int32_t threshold;
  int streamSeverity;
  int traceFilter;  // -1: left as it was
  bool traceCallback;
  // Entries of "wrtc" from an error line, a verbose line and a trace line of each of the levels
  // warning (0x2) and info (0x1000).
  const char* entries;
};

// At 30 the filter 0x1000 shares no bit with the warning level 0x2, so only the info trace passes,
// while 0xFFFF passes both. The verbose line is missing from each row, as even LS_INFO shuts it
// out. At 50 and 60 the stack sends the error line, but the logger drops the Info entry made from
// it.
const StartUpCase kStartUpCases[] = {
    {10, rtc::LS_INFO, 0xFFFF, true,
     "[an error][Webrtc trace level:2, trace warning][Webrtc trace level:4096, trace info]"},
    {20, rtc::LS_INFO, 0xFFFF, true,
     "[an error][Webrtc trace level:2, trace warning][Webrtc trace level:4096, trace info]"},
    {30, rtc::LS_INFO, 0x1000, true, "[an error][Webrtc trace level:4096, trace info]"},
    {40, rtc::LS_WARNING, -1, false, "[an error]"},
    {50, rtc::LS_WARNING, -1, false, ""},
    {60, rtc::LS_WARNING, -1, false, ""},
    {255, 999999, -1, false, ""},
};

int StartUpAt(const StartUpCase& c) {
  Checks checks;
  // Must come before InitRtcStackOnce, which picks the severities from the threshold it finds at
  // that moment.
  SetWrtcThreshold(c.threshold);
  zarn::test::ScopedLogCapture capture;
  // Rows with -1 expect start-up to leave the filter alone, so its earlier value is the one to
  // compare with.
  const int filterBefore = webrtc::Trace::level_filter();
  InitRtcStackOnce();
  checks.Equal(rtc::sim::LogStreamSeverity(), c.streamSeverity, "stream severity");
  checks.Equal(rtc::sim::LogDebugSeverity(), 1000000, "debug output severity");
  checks.Equal(webrtc::Trace::level_filter(), c.traceFilter < 0 ? filterBefore : c.traceFilter,
               "trace filter");
  checks.Equal(rtc::sim::TraceCallbackInstalled(), c.traceCallback, "trace callback");

  rtc::LogMessage::Log(rtc::LS_ERROR, "an error");
  rtc::LogMessage::Log(rtc::LS_VERBOSE, "a verbose line");
  webrtc::Trace::Add(webrtc::kTraceWarning, "trace warning");
  webrtc::Trace::Add(webrtc::kTraceInfo, "trace info");
  checks.Equal(Joined(capture->Messages("wrtc")), std::string(c.entries), "entries");
  for (const auto& line : capture->Lines()) {
    // The stack's own severity is not carried over: even the LS_ERROR line becomes an Info entry.
    if (line.component == "wrtc") checks.Equal(line.level, Logger::Info, "entry level");
  }
  return checks.ExitCode();
}

// Each threshold in a process of its own: the start-up happens once per process.
TEST(InitRtcStackDeathTest, ThresholdOfWrtcPicksTheOlderStacksSeverities) {
  // This style runs the test binary anew for each child instead of continuing from a bare fork, so
  // a child does not inherit the parent's threads or start-up state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const StartUpCase& c : kStartUpCases) {
    EXPECT_EXIT(std::exit(StartUpAt(c)), ::testing::ExitedWithCode(0), "")
        << "wrtc at " << c.threshold;
  }
}

int SecondCallInstallsNothing() {
  Checks checks;
  // At 30 the first call installs both a stream and a trace callback, so a repeated installation
  // of either would show.
  SetWrtcThreshold(30);
  zarn::test::ScopedLogCapture capture;
  InitRtcStackOnce();
  // Replace what the first call installed; a second call must leave the replacements alone.
  rtc::LogMessage::LogToStream(new ConnectZarnRtcLogging(), rtc::LS_ERROR);
  webrtc::Trace::SetTraceCallback(nullptr);
  InitRtcStackOnce();
  // A second installation would bring back LS_INFO here and a trace callback below.
  checks.Equal(rtc::sim::LogStreamSeverity(), rtc::LS_ERROR, "stream severity");
  checks.Equal(rtc::sim::TraceCallbackInstalled(), false, "trace callback");
  return checks.ExitCode();
}

TEST(InitRtcStackDeathTest, SecondCallInstallsNoSecondStreamOrTraceCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(SecondCallInstallsNothing()), ::testing::ExitedWithCode(0), "");
}

// The stream on its own (as the stack calls it): trailing white space goes, the whole length is
// reported as written, with or without an entry.
TEST(ConnectZarnRtcLoggingTest, WritesTrimmedTextAndReportsEveryByte) {
  struct Case {
    std::string text;
    int32_t threshold;
    std::vector<std::string> entries;
  };
  // The " \n" case expects one empty entry, whereas the case at 50 expects none, because Info
  // entries lie below that threshold.
  const Case cases[] = {
      {"word \r\n", 40, {"word"}}, {"two words\t\v\f", 30, {"two words"}},
      {" \n", 40, {""}},           {"  inner  space kept\n", 40, {"  inner  space kept"}},
      {"dropped\n", 50, {}},
  };
  for (const Case& c : cases) {
    SetWrtcThreshold(c.threshold);
    zarn::test::ScopedLogCapture capture;
    ConnectZarnRtcLogging stream;
    size_t written = 0;
    // Starts at a value Write never sets, so the 0 checked below must come from the call.
    int error = -1;
    EXPECT_EQ(stream.Write(c.text.data(), c.text.size(), &written, &error), rtc::SR_SUCCESS);
    EXPECT_EQ(written, c.text.size());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(capture->Messages("wrtc"), c.entries) << c.text;
  }
  // The logger is shared by the whole process, so the last case's 50 would otherwise carry over
  // into later tests.
  SetWrtcThreshold(Logger::Info);
}

TEST(ConnectZarnRtcLoggingTest, IsOpenUnreadableAndEmpty) {
  ConnectZarnRtcLogging stream;
  char buffer[8];
  // The nonzero start shows that Read itself clears the count, even when it fails and is given no
  // error pointer.
  size_t read = 7;
  EXPECT_EQ(stream.GetState(), rtc::SS_OPEN);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer, &read, nullptr), rtc::SR_ERROR);
  EXPECT_EQ(read, 0u);
  size_t size = 7;
  EXPECT_TRUE(stream.GetSize(&size));
  EXPECT_EQ(size, 0u);
}

}  // namespace
