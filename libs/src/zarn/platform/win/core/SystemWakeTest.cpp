/*
 * Drives SystemWakeWin on a manual clock and compares the flags of the execution state calls that
 * the simulated system recorded. Time moves only through AdvanceMs, so the number of requests
 * follows exactly from the milliseconds advanced.
 */
#include "zarn/platform/win/core/SystemWake.h"

#include <gtest/gtest.h>

#include <vector>

#include "win32/PowerSim.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

class SystemWakeTest : public ::testing::Test {
 protected:
  static std::vector<win32::EXECUTION_STATE> Flags() {
    std::vector<win32::EXECUTION_STATE> out;
    for (const auto& call : win32::sim::ExecutionStates()) out.push_back(call.flags);
    return out;
  }

  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
};

TEST_F(SystemWakeTest, CreateKeepsOnlyTheSystemAwakeEvery15s) {
  auto wake = SystemWake::Create(log_, &runner_);
  wake->SetKeepAwake(true);
  wake->SetKeepAwake(true);  // already running: one schedule
  runner_.AdvanceMs(14999);
  EXPECT_TRUE(Flags().empty());
  // 14999 + 30001 = 45000 ms, so requests fall due at 15, 30 and 45 s; each carries 1,
  // ES_SYSTEM_REQUIRED alone.
  runner_.AdvanceMs(30001);
  EXPECT_EQ(Flags(), (std::vector<win32::EXECUTION_STATE>{1, 1, 1}));

  wake->SetKeepAwake(false);
  runner_.AdvanceMs(60000);
  EXPECT_EQ(Flags().size(), 3u);
  wake->SetKeepAwake(true);  // starts again: first request a full interval later
  runner_.AdvanceMs(15000);
  EXPECT_EQ(Flags().size(), 4u);
}

TEST_F(SystemWakeTest, KeepDisplayAndWakeDisplay) {
  SystemWakeWin wake(log_, &runner_, true);
  wake.WakeDisplay();
  wake.SetKeepAwake(true);
  runner_.AdvanceMs(30000);
  // The 2 is WakeDisplay's immediate ES_DISPLAY_REQUIRED; the two 3s are the renewals at 15 and 30
  // s, system and display combined (1 | 2).
  EXPECT_EQ(Flags(), (std::vector<win32::EXECUTION_STATE>{2, 3, 3}));
}

TEST_F(SystemWakeTest, DestructionStopsTheRequests) {
  {
    SystemWakeWin wake(log_, &runner_, false);
    wake.SetKeepAwake(true);
    runner_.AdvanceMs(15000);
  }
  // Four more intervals pass; a poller that outlived its owner would add requests here.
  runner_.AdvanceMs(60000);
  EXPECT_EQ(Flags(), std::vector<win32::EXECUTION_STATE>{1});
}

}  // namespace
}  // namespace zarn
