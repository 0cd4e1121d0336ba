/*
 * Tests the blanker against simulated Win32 calls, checking the recorded calls and the captured
 * log lines. Both runners share a manual clock, so poll intervals pass only when a test advances
 * it. The blanker gets runner_ for its polling, while shield work goes to ui_ and stays queued
 * there until the test runs it, which shows what is left to the shields' thread.
 */
#include "zarn/platform/win/ScreenBlanker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/InputSim.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

// Shield windows that note what they were asked, and when they went away.
struct FakeShields : ScreenShields {
  explicit FakeShields(std::vector<std::string>& log) : calls(log) {}
  ~FakeShields() override { calls.push_back("destroyed"); }
  void Show() override { calls.push_back("show"); }
  void Hide() override { calls.push_back("hide"); }
  // Refers to the fixture's vector, so "destroyed" can still be read once the shields are gone.
  std::vector<std::string>& calls;
};

class ScreenBlankerTest : public ::testing::Test {
 protected:
  // The factory captures the fixture and the source points at ui_, so a blanker using them must
  // not outlive the test.
  ScreenShieldSource Shields() {
    return {[this](const LogComponentPtr& log) {
              ++created_;
              createdWith_ = log->Name();
              return std::make_shared<FakeShields>(shieldCalls_);
            },
            &ui_};
  }
  std::vector<std::string> Lines() { return capture_->Messages("blanker"); }
  static size_t BlockCalls(const char* arg) {
    size_t n = 0;
    // The comparison adds 1 for a call with exactly these arguments and 0 for another.
    for (const auto& call : win32::sim::Calls("BlockInput")) n += call.args == arg;
    return n;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  // Declared before the two runners, which are constructed from it.
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ManualRunner ui_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::vector<std::string> shieldCalls_;
  int created_ = 0;
  std::string createdWith_;
};

TEST_F(ScreenBlankerTest, BlockTwiceMakesOneAttemptAndOnePoller) {
  ScreenBlankerWin blanker(log_, &runner_);
  EXPECT_TRUE(blanker.BlockPhysicalInput(true));
  EXPECT_TRUE(blanker.BlockPhysicalInput(true));
  EXPECT_EQ(BlockCalls("TRUE"), 1u);
  EXPECT_TRUE(win32::sim::InputBlocked());
  runner_.AdvanceMs(1000);  // re-applied every 500 ms while wanted
  // The immediate attempt plus the ticks at 500 and 1000 ms make three calls. The two re-applies
  // succeed, so no second line is logged.
  EXPECT_EQ(BlockCalls("TRUE"), 3u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Blocking physical input"});

  EXPECT_TRUE(blanker.BlockPhysicalInput(false));
  EXPECT_FALSE(win32::sim::InputBlocked());
  runner_.AdvanceMs(2000);
  EXPECT_EQ(BlockCalls("TRUE"), 3u);
  EXPECT_EQ(BlockCalls("FALSE"), 1u);
  EXPECT_TRUE(blanker.BlockPhysicalInput(false));  // nothing wanted, nothing blocked
  EXPECT_EQ(BlockCalls("FALSE"), 1u);
}

TEST_F(ScreenBlankerTest, PersistentFailureIsLoggedOncePerStreak) {
  ScreenBlankerWin blanker(log_, &runner_);
  win32::sim::FailAlways("BlockInput", 5);
  blanker.BlockPhysicalInput(true);
  runner_.AdvanceMs(5000);
  // One immediate attempt and 5000 / 500 = 10 ticks make eleven calls, yet the whole streak leaves
  // a single log line.
  EXPECT_EQ(BlockCalls("TRUE"), 11u);  // no retry limit
  EXPECT_EQ(Lines(), std::vector<std::string>{"Could not block input, retrying: 5"});

  win32::sim::ClearFaults();
  // One tick without the fault ends the streak: it logs the block and clears retryLogged_, so the
  // next failure is logged again.
  runner_.AdvanceMs(500);
  win32::sim::FailAlways("BlockInput", 87);
  // Three more ticks fail and add one line. The code is logged in hexadecimal, so 87 appears as
  // 57.
  runner_.AdvanceMs(1500);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Could not block input, retrying: 5",
                                               "Blocking physical input",
                                               "Could not block input, retrying: 57"}));
  // Released while failing: nothing is blocked, so nothing to undo.
  win32::sim::ClearFaults();
  blanker.BlockPhysicalInput(false);
  EXPECT_EQ(BlockCalls("FALSE"), 0u);
}

TEST_F(ScreenBlankerTest, RefusalWithoutErrorCountsAsBlocked) {
  ScreenBlankerWin blanker(log_, &runner_);
  // The call fails with error code 0, which TryBlock takes as blocked without logging. The release
  // must therefore make a real unblocking call.
  win32::sim::FailNext("BlockInput", 0);
  blanker.BlockPhysicalInput(true);
  EXPECT_TRUE(Lines().empty());
  blanker.BlockPhysicalInput(false);
  EXPECT_EQ(BlockCalls("FALSE"), 1u);
}

TEST_F(ScreenBlankerTest, FailedReleaseIsLoggedAndDestructionTriesAgain) {
  {
    ScreenBlankerWin blanker(log_, &runner_);
    blanker.BlockPhysicalInput(true);
    // The fault hits only the release. inputBlocked_ stays set, so the destructor calls BlockInput
    // again, which gives two FALSE calls in all.
    win32::sim::FailNext("BlockInput", 5);
    blanker.BlockPhysicalInput(false);
    EXPECT_TRUE(win32::sim::InputBlocked());
    EXPECT_EQ(Lines().back(), "Could not unblock input: 5");
  }
  EXPECT_FALSE(win32::sim::InputBlocked());
  EXPECT_EQ(BlockCalls("FALSE"), 2u);
}

TEST_F(ScreenBlankerTest, DestructionReleasesTheBlockAndStopsRetrying) {
  {
    ScreenBlankerWin blanker(log_, &runner_);
    blanker.BlockPhysicalInput(true);
    runner_.AdvanceMs(500);
  }
  EXPECT_FALSE(win32::sim::InputBlocked());
  runner_.AdvanceMs(5000);
  // The two calls are the immediate attempt and the tick at 500 ms; the 5000 ms after destruction
  // add none because the poller was stopped.
  EXPECT_EQ(BlockCalls("TRUE"), 2u);
}

TEST_F(ScreenBlankerTest, ShieldsLiveOnTheirOwnRunner) {
  {
    ScreenBlankerWin blanker(log_, &runner_, Shields());
    EXPECT_TRUE(blanker.ShowBlankScreen(false));  // nothing shown yet: no shields made
    ui_.RunUntilIdle();
    EXPECT_EQ(created_, 0);

    EXPECT_TRUE(blanker.ShowBlankScreen(true));
    EXPECT_EQ(created_, 1);
    EXPECT_EQ(createdWith_, "blanker");
    EXPECT_TRUE(shieldCalls_.empty());  // shown on the UI runner, not here
    ui_.RunUntilIdle();
    // A repeated show reuses the shields but still posts another Show, hence "show" twice below.
    blanker.ShowBlankScreen(true);
    blanker.ShowBlankScreen(false);
    ui_.RunUntilIdle();
    EXPECT_EQ(created_, 1);
    EXPECT_EQ(shieldCalls_, (std::vector<std::string>{"show", "show", "hide"}));
  }
  EXPECT_EQ(shieldCalls_.size(), 3u);  // still alive: released on the UI runner
  ui_.RunUntilIdle();
  EXPECT_EQ(shieldCalls_.back(), "destroyed");
}

TEST_F(ScreenBlankerTest, LockIsConfirmedOrGivenUpAfterFourAttempts) {
  // Turns each simulated sleep into a step of the manual clock, so the elapsed time can be
  // measured without really waiting.
  win32::sim::SetSleepHook([this](win32::DWORD ms) { clock_.AdvanceMs(ms); });
  ScreenBlankerWin blanker(log_, &runner_);
  EXPECT_TRUE(blanker.LockWorkstation());
  EXPECT_EQ(win32::sim::Calls("LockWorkStation").size(), 1u);

  win32::sim::SetSessions({{.id = 1, .user = "User", .console = true}});  // unlocked again
  // With 0 the lock never shows, so every attempt is used up: the one call from before plus four
  // make five.
  win32::sim::SetLockBehaviour({.showsOnCall = 0});
  const TimeVal start = clock_.Now();
  EXPECT_FALSE(blanker.LockWorkstation());
  EXPECT_EQ(win32::sim::Calls("LockWorkStation").size(), 5u);
  // Four waits of 2000 ms are 8,000,000 microseconds; the pauses around the Escape taps come on
  // top, so this is a lower bound.
  EXPECT_GE(clock_.Now().TotalMicroseconds() - start.TotalMicroseconds(), 8000000u);
}

// Without shields the screens are not covered: blanking is refused, unblanking has nothing to do.
TEST_F(ScreenBlankerTest, BlankingWithoutShieldsIsRefused) {
  {
    ScreenBlankerWin blanker(log_, &runner_);
    EXPECT_FALSE(blanker.ShowBlankScreen(true));
    EXPECT_TRUE(blanker.ShowBlankScreen(false));
  }
  // Shields that cannot be made are asked for again at the next request.
  int asked = 0;
  ScreenBlankerWin blanker(log_, &runner_,
                           {[&asked](const LogComponentPtr&) -> std::shared_ptr<ScreenShields> {
                              ++asked;
                              return nullptr;
                            },
                            &ui_});
  EXPECT_FALSE(blanker.ShowBlankScreen(true));
  EXPECT_FALSE(blanker.ShowBlankScreen(true));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(blanker.ShowBlankScreen(false));
  // Neither the refused shows nor the hide without shields may post a task, since there is no
  // object to call.
  EXPECT_FALSE(ui_.HasPending());
}

}  // namespace
}  // namespace zarn
