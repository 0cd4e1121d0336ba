/*
 * Checks how the machine's SID is read, how failures are logged and how the cached identity
 * behaves, all against a simulated Windows. The cache belongs to the whole process, so the fixture
 * empties it around each test. The tests then steer the simulation, call the two getters, and
 * compare the results, the captured "devid" log lines and the recorded system calls.
 */
#include "zarn/platform/win/DeviceId.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "win32/SystemInfoSim.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

constexpr const char* kTestMachine = "S-1-5-21-1000-2000-3000";

class DeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetUniqueDeviceIdForTesting(); }
  void TearDown() override { ResetUniqueDeviceIdForTesting(); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
};

TEST_F(DeviceIdTest, TheMachineSidOfTheComputersName) {
  EXPECT_EQ(GetMachineSid(), kTestMachine);
  win32::sim::SetMachineSid(std::nullopt);
  win32::sim::SetMachineId("8f14e45fceea167a5a36dedd4bea2543");
  EXPECT_EQ(GetMachineSid(), win32::sim::MachineSid());
  EXPECT_NE(GetMachineSid(), kTestMachine);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());  // the SID text was given back
}

TEST_F(DeviceIdTest, FailuresGiveAnEmptyIdAndTheNextCallTriesAgain) {
  struct Case {
    const char* api;
    uint32_t code;
    const char* line;
  };
  // The LookupAccountNameW line prints its code in hexadecimal, so 1332 is expected as 534; the
  // other two print decimal.
  const Case cases[] = {
      {"GetComputerNameW", 5, "GetLocalComputerName failed: 5"},
      {"LookupAccountNameW", 1332, "LookupAccountNameW failed: 534"},
      {"ConvertSidToStringSidA", 8, "ConvertSidToStringSid failed: 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    ResetUniqueDeviceIdForTesting();
    capture_->Clear();
    // Just one call is made to fail, so the second GetMachineUniqueId below succeeds, which shows
    // that the empty result was not cached.
    win32::sim::FailNext(c.api, c.code);
    EXPECT_EQ(GetMachineUniqueId(), "");
    EXPECT_EQ(capture_->Messages("devid"), std::vector<std::string>{c.line});
    EXPECT_EQ(GetMachineUniqueId(), kTestMachine);
  }
}

TEST_F(DeviceIdTest, ReadOnceThenCached) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  // Each thread writes its own element of a vector that no longer grows, so the threads need no
  // lock of their own.
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&ids, i] { ids[i] = GetMachineUniqueId(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids, std::vector<std::string>(8, kTestMachine));
  EXPECT_EQ(win32::sim::Calls("GetComputerNameW").size(), 1u);

  win32::sim::SetMachineSid("S-1-5-21-7-8-9");  // a cloned machine, seen by a fresh reading
  EXPECT_EQ(GetMachineUniqueId(), kTestMachine);
  EXPECT_EQ(GetMachineSid(), "S-1-5-21-7-8-9");
}

}  // namespace
}  // namespace zarn
