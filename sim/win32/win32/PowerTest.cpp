/*
 * Checks what SetThreadExecutionState returns and records, how the recording is bounded, and that
 * the power status follows what was scripted. The fixture gives each test its own simulation root.
 */
#include <gtest/gtest.h>

#include <thread>

#include "win32/PowerSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class PowerTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

TEST_F(PowerTest, ContinuousStateIsPerThreadAndCallsAreRecorded) {
  // A one-time request returns the initial state and leaves it in place, so the next call still
  // sees ES_CONTINUOUS alone.
  EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED), ES_CONTINUOUS);
  EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
  // The new thread has a state of its own and does not see the display request this thread holds.
  std::thread([] {
    EXPECT_EQ(SetThreadExecutionState(ES_DISPLAY_REQUIRED), ES_CONTINUOUS);
  }).join();
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_DISPLAY_REQUIRED);

  // Four calls came from this thread and one from the other. The join fixes the order, so index 3
  // is the other thread's call.
  const auto calls = sim::ExecutionStates();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].flags, ES_SYSTEM_REQUIRED);
  EXPECT_EQ(calls[3].flags, ES_DISPLAY_REQUIRED);
  EXPECT_NE(calls[3].thread, calls[0].thread);

  EXPECT_EQ(SetThreadExecutionState(0x4), 0u);  // ES_USER_PRESENT is gone from the platform
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim::ExecutionStates().size(), 5u);
  sim::Reset();
  EXPECT_TRUE(sim::ExecutionStates().empty());
}

TEST_F(PowerTest, OnlyTheNewestCallsAreKept) {
  for (int i = 0; i < 5000; ++i) {
    SetThreadExecutionState(i % 2 ? ES_SYSTEM_REQUIRED : ES_DISPLAY_REQUIRED);
  }
  const auto calls = sim::ExecutionStates();
  // Of the calls 0 to 4999 the first 904 are dropped. Even numbers asked for the display and odd
  // ones for the system, which tells the two ends apart.
  ASSERT_EQ(calls.size(), 4096u);
  EXPECT_EQ(calls.front().flags, ES_DISPLAY_REQUIRED);  // call 904
  EXPECT_EQ(calls.back().flags, ES_SYSTEM_REQUIRED);    // call 4999
}

TEST_F(PowerTest, PowerStatusIsMainsUntilScripted) {
  SYSTEM_POWER_STATUS status{};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(status.ACLineStatus, AC_LINE_ONLINE);
  EXPECT_EQ(status.BatteryFlag, 128);
  sim::SetPowerStatus({AC_LINE_OFFLINE, 1, 80, 0, 3600, 7200});
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(status.ACLineStatus, AC_LINE_OFFLINE);
  EXPECT_EQ(status.BatteryLifePercent, 80);
  EXPECT_EQ(status.BatteryFullLifeTime, 7200u);
  sim::FailNext("GetSystemPowerStatus", ERROR_GEN_FAILURE);
  EXPECT_FALSE(GetSystemPowerStatus(&status));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

}  // namespace
}  // namespace win32
