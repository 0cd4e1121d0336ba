#include "zarn/protocol/rtc/peer/PeerConnection2Logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zrtc/ZrtcSim.h"

namespace zarn {
namespace {

TEST(PeerConnection2LoggerTest, SeverityCodeFollowsTheThreshold) {
  const std::pair<int32_t, int32_t> cases[] = {{10, 4}, {20, 4},  {30, 2}, {40, 2}, {50, 3},
                                               {60, 3}, {255, 0}, {15, 3}, {256, 3}};
  for (const auto& [threshold, code] : cases) {
    EXPECT_EQ(PeerConnection2Logger::SeverityCodeFor(threshold), code) << threshold;
  }
}

// In a child process (the start-up happens once per process): the library calls in order, and
// which of its texts reach "wrtc2". Prints what failed.
int StartUpAt(int32_t threshold, const std::string& expectedJournal, bool entriesWritten) {
  Logger::Instance()->ApplyRegexRules({{std::regex("wrtc2"), threshold}});
  test::ScopedLogCapture capture;
  zrtc::sim::ClearJournal();
  PeerConnection2Logger::StartOnce();
  PeerConnection2Logger::StartOnce();
  int failures = 0;
  const std::string journal = zrtc::sim::Journal();
  if (journal != expectedJournal) {
    std::cerr << "journal: " << journal << "\n";
    ++failures;
  }
  zrtc::sim::Log(1, "an error of the library");
  zrtc::sim::Log(4, "a verbose line of the library");
  const auto lines = capture->Lines();
  int written = 0;
  for (const auto& line : lines) {
    if (line.component != "wrtc2") continue;
    ++written;
    if (line.level != Logger::Info) ++failures;
  }
  const int expected = entriesWritten ? 2 : 0;
  if (written != expected) {
    std::cerr << "entries of wrtc2: " << written << " (expected " << expected << ")\n";
    ++failures;
  }
  if (entriesWritten && !capture->Contains("a verbose line of the library", "wrtc2")) {
    std::cerr << "the verbose text is missing\n";
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}

TEST(PeerConnection2LoggerDeathTest, At50TheLibraryGetsWarningAndEveryTextIsDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StartUpAt(50,
                                  "ZRTC_Logging_Create 3\n"
                                  "ZRTC_Logging_SetLogToDebugSeverity 0\n"
                                  "ZRTC_Logging_SetLogThreadID 1\n",
                                  false)),
              ::testing::ExitedWithCode(0), "");
}

TEST(PeerConnection2LoggerDeathTest, At10TheLibraryGetsVerboseAndEveryTextIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StartUpAt(10,
                                  "ZRTC_Logging_Create 4\n"
                                  "ZRTC_Logging_SetLogToDebugSeverity 0\n"
                                  "ZRTC_Logging_SetLogThreadID 1\n",
                                  true)),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn
