#include "zarn/platform/win/core/CPUInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace zarn {
namespace {

// The system's times as a script moves them, in 100 ns units summed over the processors (kernel
// time holds the idle time), with the clock moved on by the time that passed.
struct ScriptedTimes {
  explicit ScriptedTimes(test::ManualClock& clock) : clock(clock) {}
  // `idleMs` idle and `busyMs` busy pass.
  void Pass(uint64_t idleMs, uint64_t busyMs) {
    Count(idleMs, busyMs);
    clock.AdvanceMs(idleMs + busyMs);
  }
  // The times say `idleMs` more idle while the clock stands.
  void Count(uint64_t idleMs, uint64_t busyMs) {
    idle += idleMs * 10'000;
    busy += busyMs * 10'000;
    win32::sim::SetSystemTimes(win32::sim::SystemTimes{idle, idle + busy / 2, busy / 2});
  }

  test::ManualClock& clock;
  uint64_t idle = 0, busy = 0;
};

class CPUInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { CPUInfo::ResetForTesting(); }
  void TearDown() override {
    win32::sim::SetSystemTimes(std::nullopt);
    CPUInfo::ResetForTesting();
  }

  std::vector<std::string> Lines() { return capture_->Messages("CPUInfo"); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
};

// The feature words /proc/cpuinfo lists for this processor.
std::set<std::string> ProcCpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  }
  return {};
}

TEST_F(CPUInfoTest, CountsFromTheProcessorQuery) {
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 8, .threadsPerCore = 2});
  EXPECT_EQ(CPUInfo::GetCoreCount(), 8u);
  EXPECT_EQ(CPUInfo::GetLogicalCoreCount(), 16);
  // Cached: a later change of the machine does not move it.
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 4});
  EXPECT_EQ(CPUInfo::GetCoreCount(), 8u);
  EXPECT_EQ(CPUInfo::GetPhysicalCoreCount(), 4);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(CPUInfoTest, FailedQueryFallsBackToHardwareThreads) {
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 8, .threadsPerCore = 2});
  win32::sim::FailNext("GetLogicalProcessorInformation", 5);
  EXPECT_EQ(CPUInfo::GetCoreCount(), 16u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"GetLogicalProcessorInformation failed: 5"});
}

// Nothing known about the processors: 2 cores, the line written once however many threads ask
// first at the same time.
TEST_F(CPUInfoTest, UnknownProcessorsDefaultToTwoCoresOnce) {
  win32::sim::SetProcessors(win32::sim::Processors{.packages = 0});
  std::vector<std::thread> threads;
  std::vector<unsigned> counts(8);
  for (size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([&counts, i] { counts[i] = CPUInfo::GetCoreCount(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts, std::vector<unsigned>(8, 2u));
  EXPECT_EQ(CPUInfo::GetLogicalCoreCount(), 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Could not get cpu core count, defaulting to: 2",
                                               "Could not get number of logical cores"}));
}

TEST_F(CPUInfoTest, IdleCoresFollowTheIdleShareOfEachInterval) {
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 8});
  test::ManualClock clock;
  ScriptedTimes times(clock);
  times.Pass(0, 0);
  EXPECT_EQ(CPUInfo::GetCoreCount(), 8u);  // the first interval starts here
  EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 8u) << "nothing measured yet";
  struct Case {
    uint64_t idleMs, busyMs;
    unsigned idleCores;
  };
  for (const Case& c : {Case{0, 800, 1}, Case{400, 400, 4}, Case{780, 20, 8}, Case{60, 740, 1},
                        Case{290, 510, 3}}) {
    SCOPED_TRACE(testing::Message() << c.idleMs << " ms idle, " << c.busyMs << " ms busy");
    times.Pass(c.idleMs, c.busyMs);
    EXPECT_EQ(CPUInfo::GetIdleCoreCount(), c.idleCores);
  }
  // Within 100 ms of the last interval's end the answer stands, whatever the times say.
  times.Count(1000, 0);
  clock.AdvanceMs(99);
  EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 3u);
  clock.AdvanceMs(1);
  EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 8u);
}

// A new process asks within tens of milliseconds of starting the measurement (a desktop proxy
// configuring its first encoder): the part of the interval that has run answers, not every core,
// and the next interval starts there.
TEST_F(CPUInfoTest, AnAskBeforeTheFirstIntervalEndsMeasuresThePartThatRan) {
  struct Case {
    uint64_t idleMs, busyMs;
    unsigned idleCores;
  };
  for (const Case& c : {Case{0, 20, 1}, Case{10, 10, 4}, Case{20, 0, 8}}) {
    SCOPED_TRACE(testing::Message() << c.idleMs << " ms idle, " << c.busyMs << " ms busy");
    CPUInfo::ResetForTesting();
    win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 8});
    test::ManualClock clock;
    ScriptedTimes times(clock);
    times.Pass(0, 0);
    EXPECT_EQ(CPUInfo::GetCoreCount(), 8u);  // the first interval starts here
    times.Pass(c.idleMs, c.busyMs);
    EXPECT_EQ(CPUInfo::GetIdleCoreCount(), c.idleCores);
    // The answer stands for the next 100 ms, which start at that ask.
    times.Count(400, 0);
    clock.AdvanceMs(99);
    EXPECT_EQ(CPUInfo::GetIdleCoreCount(), c.idleCores);
    clock.AdvanceMs(1);
    EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 8u);
  }
}

// An ask within 10 ms of the start holds too few ticks to tell, and times that have not moved
// tell nothing: every core counts until an ask finds both.
TEST_F(CPUInfoTest, TooShortOrUnmovedFirstIntervalsMeasureNothing) {
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 8});
  test::ManualClock clock;
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{0, 0, 0});
  EXPECT_EQ(CPUInfo::GetCoreCount(), 8u);
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{0, 20'000, 20'000});
  clock.AdvanceMs(9);
  EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 8u) << "9 ms";
  clock.AdvanceMs(1);
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{0, 0, 0});
  EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 8u) << "times not moved";
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{0, 150'000, 150'000});
  clock.AdvanceMs(20);
  EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 1u);
}

TEST_F(CPUInfoTest, UnreadableTimesLeaveEveryCoreCounted) {
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 4});
  test::ManualClock clock;
  win32::sim::FailNext("GetSystemTimes", 5);
  EXPECT_EQ(CPUInfo::GetCoreCount(), 4u);
  clock.AdvanceMs(500);
  EXPECT_EQ(CPUInfo::GetIdleCoreCount(), 4u);
}

TEST_F(CPUInfoTest, FeaturesAreThisProcessors) {
  const auto flags = ProcCpuFlags();
  ASSERT_FALSE(flags.empty());
  const std::pair<uint32_t, const char*> table[] = {
      {kCpuSse, "sse"},      {kCpuSse2, "sse2"},    {kCpuSse3, "pni"}, {kCpuSsse3, "ssse3"},
      {kCpuSse41, "sse4_1"}, {kCpuSse42, "sse4_2"}, {kCpuAvx, "avx"},  {kCpuAvx2, "avx2"},
      {kCpuNeon, "neon"},    {kCpuSve, "sve"},      {kCpuI8mm, "i8mm"}};
  for (const auto& [bit, word] : table) {
    EXPECT_EQ(CpuHasFeature(bit), flags.count(word) == 1) << word;
  }
  EXPECT_FALSE(CpuHasFeature(0));
  EXPECT_TRUE(CpuHasFeature(kCpuNeon | kCpuSse2));
  EXPECT_EQ(CpuArchitecture(), kCpuArchX86_64);
}

TEST_F(CPUInfoTest, SummaryLine) {
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 8, .threadsPerCore = 2});
  CpuHasFeature(0);  // detection done (its own line may have gone to an earlier test)
  capture_->Clear();
  CPUInfo::LogProcessorInfo();
  const auto flags = ProcCpuFlags();
  std::string expected = "x86_64 P-Cores:8 L-Cores:16 ";
  if (flags.count("sse2")) expected += "SSE2 ";
  if (flags.count("pni")) expected += "SSE3 ";
  if (flags.count("avx2")) expected += "AVX2 ";
  EXPECT_EQ(Lines(), std::vector<std::string>{expected});
}

}  // namespace
}  // namespace zarn
