/*
 * Drives RtcSystemWake through an RtcControl and checks which execution-state requests reach the
 * simulated Windows API. Each test attaches a control, then sends input and moves the manual clock
 * through the runner, so the 3 s input delay and the 15 s renewal fall on exact milliseconds. The
 * expected lists are cumulative: they hold the requests since the test began, oldest first.
 */
#include "zarn/protocol/rtc/session/systemwake/RtcSystemWake.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "win32/PowerSim.h"
#include "zarn/base/Logger.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

constexpr win32::EXECUTION_STATE kSystem = win32::ES_SYSTEM_REQUIRED;
constexpr win32::EXECUTION_STATE kDisplay = win32::ES_DISPLAY_REQUIRED;

class RtcSystemWakeTest : public ::testing::Test {
 protected:
  // SetControl takes its runner from the control, so the control needs one before a test attaches
  // it.
  RtcSystemWakeTest() { control_->SetRunner(&runner_); }

  std::vector<win32::EXECUTION_STATE> States() {
    std::vector<win32::EXECUTION_STATE> flags;
    for (const auto& call : win32::sim::ExecutionStates()) flags.push_back(call.flags);
    return flags;
  }

  // With everyMs at 0 the clock stays put, so the refresh an event causes is still pending on
  // return.
  void Input(int count, uint64_t everyMs) {
    rtcproto::InputEvent event;
    for (int i = 0; i < count; ++i) {
      control_->OnInput(event);
      runner_.AdvanceMs(everyMs);
    }
  }

  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "c1");
  std::unique_ptr<RtcSystemWake> wake_ = std::make_unique<RtcSystemWake>(log_);
};

TEST_F(RtcSystemWakeTest, AttachedKeepsTheSystemAwakeEvery15Seconds) {
  wake_->SetControl(control_);
  EXPECT_EQ(States(), (std::vector{kDisplay}));
  runner_.AdvanceMs(14'999);
  EXPECT_EQ(States(), (std::vector{kDisplay}));
  runner_.AdvanceMs(1);
  EXPECT_EQ(States(), (std::vector{kDisplay, kSystem}));
  runner_.AdvanceMs(15'000);
  EXPECT_EQ(States(), (std::vector{kDisplay, kSystem, kSystem}));
}

TEST_F(RtcSystemWakeTest, BurstOfInputWakesTheDisplayOnce3SecondsAfterItsFirstEvent) {
  wake_->SetControl(control_);
  Input(100, 10);  // one second of mouse moves
  EXPECT_EQ(States(), (std::vector{kDisplay}));
  runner_.AdvanceMs(1'999);
  EXPECT_EQ(States(), (std::vector{kDisplay}));
  runner_.AdvanceMs(1);
  EXPECT_EQ(States(), (std::vector{kDisplay, kDisplay}));
  // A burst that goes on past the refresh gives the next one 3 s after its first new event.
  Input(400, 10);
  // The new events run from 3,000 to 6,990 ms. Their refresh comes at 6,000, and one for the
  // events after it is not due before 9,000.
  EXPECT_EQ(States(), (std::vector{kDisplay, kDisplay, kDisplay}));
}

TEST_F(RtcSystemWakeTest, DetachingStopsBothRequestsAndAPostedRefreshDoesNothing) {
  wake_->SetControl(control_);
  Input(1, 0);
  // The input's refresh is still pending here, due at 3 s.
  wake_->SetControl(nullptr);
  runner_.AdvanceMs(60'000);
  Input(5, 1'000);
  runner_.AdvanceMs(60'000);
  EXPECT_EQ(States(), (std::vector{kDisplay}));
}

TEST_F(RtcSystemWakeTest, DestroyingWithARefreshPendingDoesNothing) {
  wake_->SetControl(control_);
  Input(1, 0);
  // The pending slot captures the RtcSystemWake itself, so its body must not run once the object
  // is gone.
  wake_.reset();
  runner_.AdvanceMs(60'000);
  EXPECT_EQ(States(), (std::vector{kDisplay}));
}

TEST_F(RtcSystemWakeTest, AttachingAnotherControlReplacesTheRequest) {
  auto other = std::make_shared<RtcControl>(log_, "c2");
  other->SetRunner(&runner_);
  wake_->SetControl(control_);
  runner_.AdvanceMs(10'000);
  wake_->SetControl(other);
  // A slot left on the old control would add a third display request at 13 s.
  control_->OnInput(rtcproto::InputEvent());
  runner_.AdvanceMs(14'999);  // the old request would have come at 15 s, the new one at 25 s
  EXPECT_EQ(States(), (std::vector{kDisplay, kDisplay}));
  runner_.AdvanceMs(1);
  EXPECT_EQ(States(), (std::vector{kDisplay, kDisplay, kSystem}));
}

}  // namespace
}  // namespace zarn
