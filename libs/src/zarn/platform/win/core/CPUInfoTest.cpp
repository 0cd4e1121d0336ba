#include "zarn/platform/win/core/CPUInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace zarn {
namespace {

class CPUInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { CPUInfo::ResetForTesting(); }
  void TearDown() override { CPUInfo::ResetForTesting(); }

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
