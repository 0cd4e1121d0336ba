#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <regex>
#include <vector>

#include "win32/SessionsSim.h"
#include "win32/SystemInfoSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class SystemInfoTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> Records() {
  DWORD length = 0;
  EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length / 32);
  EXPECT_TRUE(GetLogicalProcessorInformation(records.data(), &length));
  EXPECT_EQ(length, records.size() * 32);
  return records;
}

TEST_F(SystemInfoTest, ComputerNameBufferRulesAndSharing) {
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::u16string(name, size), u"ZARN-PC");

  sim::SetComputerName("HOST-7");
  size = 6;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 7u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WCHAR child[16];
    DWORD childSize = 16;
    ::_exit(GetComputerNameW(child, &childSize) && std::u16string(child) == u"HOST-7" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  sim::FailNext("GetComputerNameW", ERROR_ACCESS_DENIED);
  size = 16;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(SystemInfoTest, ScriptedProcessors) {
  sim::SetProcessors(sim::Processors{.packages = 2, .coresPerPackage = 4, .threadsPerCore = 2});
  const auto records = Records();
  int cores = 0, packages = 0, nodes = 0;
  for (const auto& r : records) {
    if (r.Relationship == RelationProcessorCore) {
      ++cores;
      EXPECT_EQ(std::popcount(r.ProcessorMask), 2);
      EXPECT_EQ(r.ProcessorCore.Flags, LTP_PC_SMT);
    }
    if (r.Relationship == RelationProcessorPackage) {
      ++packages;
      EXPECT_EQ(std::popcount(r.ProcessorMask), 8);
    }
    if (r.Relationship == RelationNumaNode) ++nodes;
  }
  EXPECT_EQ(cores, 8);
  EXPECT_EQ(packages, 2);
  EXPECT_EQ(nodes, 1);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 16u);
  EXPECT_EQ(info.dwActiveProcessorMask, 0xFFFFu);

  sim::SetProcessors(sim::Processors{.packages = 0});
  DWORD length = 0;
  EXPECT_TRUE(GetLogicalProcessorInformation(nullptr, &length));
  EXPECT_EQ(length, 0u);
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 0u);

  sim::FailNext("GetLogicalProcessorInformation", ERROR_ACCESS_DENIED);
  length = 32;
  EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The machine's own processors: each logical processor belongs to exactly one core, and the
// cores together are the processors GetSystemInfo counts.
TEST_F(SystemInfoTest, ProcessorsOfThisMachineAreConsistent) {
  ULONG_PTR seen = 0, node = 0;
  for (const auto& r : Records()) {
    if (r.Relationship == RelationProcessorCore) {
      EXPECT_EQ(seen & r.ProcessorMask, 0u);
      seen |= r.ProcessorMask;
    }
    if (r.Relationship == RelationNumaNode) node = r.ProcessorMask;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_EQ(seen, node);
  EXPECT_EQ(static_cast<DWORD>(std::popcount(seen)), info.dwNumberOfProcessors);
}

TEST_F(SystemInfoTest, MachineSidFollowsTheMachineIdUnlessPinned) {
  EXPECT_EQ(sim::MachineSid(), "S-1-5-21-1000-2000-3000");  // the test machine's
  sim::SetMachineSid(std::nullopt);
  std::ifstream file("/etc/machine-id");
  std::string systemId;
  if (std::getline(file, systemId) && !systemId.empty()) {
    EXPECT_EQ(sim::MachineId(), systemId);
  }
  const std::string sid = sim::MachineSid();
  EXPECT_TRUE(std::regex_match(sid, std::regex(R"(S-1-5-21-\d+-\d+-\d+)"))) << sid;
  EXPECT_EQ(sim::MachineSid(), sid);
  sim::SetMachineId("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(sim::MachineId(), "0123456789abcdef0123456789abcdef");
  const std::string other = sim::MachineSid();
  EXPECT_NE(other, sid);

  // Accounts of the machine extend its SID; the computer's own name looks it up.
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof buffer, domainSize = 64;
  WCHAR domain[64];
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"ZARN-PC", buffer, &sidSize, domain, &domainSize, &use));
  LPSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(buffer, &text));
  EXPECT_EQ(std::string(text), other);
  LocalFree(reinterpret_cast<HLOCAL>(text));
  EXPECT_EQ(sim::SessionUser(sim::Sessions()[1]).sid, other + "-1001");
}

}  // namespace
}  // namespace win32
