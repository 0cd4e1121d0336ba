/*
 * Checks the policy mapping, the suppression of unchanged states and the polling of the power
 * source against a simulated Windows. Tests set the power status, advance a manual clock through
 * the runner, and then read the applied state, the captured log lines and the recorded
 * execution-state calls. No real time passes, so the moments of polls and renewals can be checked
 * to the millisecond.
 */
#include "zarn/connect/cloud/ForceWake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win32/PowerSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;

class ForceWakeTest : public ::testing::Test {
 protected:
  // The body runs after the members are built. That is early enough, because constructing wake_
  // evaluates nothing and so does not depend on the power status.
  ForceWakeTest() { SetOnBattery(false); }

  static void SetOnBattery(bool battery) {
    win32::SYSTEM_POWER_STATUS status{};
    status.ACLineStatus = battery ? win32::AC_LINE_OFFLINE : win32::AC_LINE_ONLINE;
    status.BatteryFlag = battery ? 0 : 128;
    win32::sim::SetPowerStatus(status);
  }
  std::vector<std::string> StateLines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_->Messages("forcewake")) {
      if (line.starts_with("Setting force system wake")) lines.push_back(line);
    }
    return lines;
  }
  int Count(const std::string& line) {
    const std::vector<std::string> lines = log_->Messages("forcewake");
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Counts the execution-state calls recorded so far, so tests compare totals or take a count
  // before advancing the clock.
  size_t Renewals() { return win32::sim::ExecutionStates().size(); }

  // Declaration order matters: runner_ takes clock_, and wake_ takes runner_. Destruction runs in
  // reverse, so wake_ can still stop its poller on a live runner.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  ForceWake wake_{Logger::Instance()->CreateComponent("test", {}), &runner_};
};

TEST_F(ForceWakeTest, EachPolicyHasItsNameStateAndReason) {
  struct Case {
    int32_t policy;
    bool battery;
    const char* name;
    bool awake;
    const char* reason;
  };
  const Case cases[] = {
      {0, false, "No override", false, "No override"},
      {1, true, "Always Awake", true, "Always keep awake policy"},
      {2, false, "Awake On AC power", true, "System is on AC power"},
      {2, true, "Awake On AC power", false, "System is on battery"},
      {7, false, "Unknown", false, "Unknown power policy"},
      {-1, false, "Unknown", false, "Unknown power policy"},
  };
  for (const Case& c : cases) {
    log_->Clear();
    SetOnBattery(c.battery);
    // A new object for each case starts with no applied state, so even a case that stays off logs
    // its state line. Reusing wake_ would drop that line whenever two neighbouring cases share a
    // state.
    ForceWake wake(Logger::Instance()->CreateComponent("test", {}), &runner_);
    wake.SetPolicy(c.policy);
    EXPECT_EQ(wake.AppliedState(), c.awake) << c.policy;
    // The first evaluation is always logged, also when it keeps nothing awake.
    EXPECT_THAT(log_->Messages("forcewake"),
                ElementsAre(std::string("Wake policy is: ") + c.name,
                            std::string("Setting force system wake to:") +
                                (c.awake ? "true" : "false") + " reason:" + c.reason));
  }
}

TEST_F(ForceWakeTest, OnlyChangesReachTheSystemWakeObject) {
  wake_.SetPolicy(1);
  wake_.SetPolicy(1);
  EXPECT_EQ(Count("Wake policy is: Always Awake"), 2);
  EXPECT_THAT(StateLines(), ElementsAre("Setting force system wake to:true reason:Always keep "
                                        "awake policy"));
  // Held awake: the system is told every 15 s that it is required, never continuously.
  runner_.AdvanceMs(45000);
  // Renewals fall at 15, 30 and 45 s after the switch to awake; the switch itself makes none, or
  // there would be four.
  ASSERT_EQ(Renewals(), 3u);
  for (const auto& call : win32::sim::ExecutionStates()) {
    EXPECT_EQ(call.flags, win32::ES_SYSTEM_REQUIRED);
  }
  wake_.SetPolicy(0);
  // Long enough for four more renewals had they not ended with the policy.
  runner_.AdvanceMs(60000);
  EXPECT_EQ(Renewals(), 3u);
  EXPECT_EQ(StateLines().back(), "Setting force system wake to:false reason:No override");
}

TEST_F(ForceWakeTest, AcPolicyFollowsThePowerSourceAtTheNextPoll) {
  wake_.SetPolicy(2);
  EXPECT_EQ(wake_.AppliedState(), true);
  runner_.AdvanceMs(30000);
  const size_t renewalsOnAc = Renewals();
  EXPECT_EQ(renewalsOnAc, 2u);

  SetOnBattery(true);
  // 30000 + 29999 = 59999 ms since SetPolicy, one short of the 60 s poll. The next millisecond
  // triggers it.
  runner_.AdvanceMs(29999);
  EXPECT_EQ(wake_.AppliedState(), true) << "noticed only at the poll";
  runner_.AdvanceMs(1);
  EXPECT_EQ(wake_.AppliedState(), false);
  EXPECT_EQ(StateLines().back(), "Setting force system wake to:false reason:System is on battery");
  const size_t renewals = Renewals();
  // Covers two more polls, both finding the battery again, so neither adds a state line.
  runner_.AdvanceMs(120000);
  EXPECT_EQ(Renewals(), renewals) << "no renewal while on battery";
  EXPECT_EQ(StateLines().size(), 2u) << "unchanged states are not logged again";

  SetOnBattery(false);
  runner_.AdvanceMs(60000);
  EXPECT_EQ(wake_.AppliedState(), true);
  EXPECT_EQ(StateLines().back(), "Setting force system wake to:true reason:System is on AC power");
}

TEST_F(ForceWakeTest, UnreadablePowerStatusKeepsTheAcPolicyAwake) {
  // A failed status read counts as not being on battery, so policy 2 holds the system awake. The
  // simulated error code 31 must appear in the log.
  win32::sim::FailAlways("GetSystemPowerStatus", 31);
  wake_.SetPolicy(2);
  EXPECT_EQ(wake_.AppliedState(), true);
  EXPECT_TRUE(log_->Contains("GetSystemPowerStatus failed: 31"));
  win32::sim::ClearFaults();
}

}  // namespace
}  // namespace zarn
