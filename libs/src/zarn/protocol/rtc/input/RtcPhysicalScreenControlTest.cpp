/*
 * Runs RtcPhysicalScreenControl against simulated Windows calls, with a manual clock and runner in
 * place of threads and real time. The fixture supplies an RtcControl, and Make injects shields
 * that write to journal_, so a test reads the screen steps from Steps and the input blocking and
 * workstation lock from the simulator. The lock retries come due only as a test advances runner_,
 * which makes them repeatable.
 */
#include "zarn/protocol/rtc/input/RtcPhysicalScreenControl.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "win32/InputSim.h"
#include "win32/SyncSim.h"
#include "win32/TimeSim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

void EnsureApp() {
  // QCoreApplication keeps referring to argc and argv for its whole life, so they are static. The
  // application is made once per process and is not deleted.
  static int argc = 1;
  static char name[] = "zarn_input_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  (void)app;
}

// Records what the blanker does to the screens and the input, in one order.
struct Journal {
  std::vector<std::string> steps;
};

class RecordingShields : public ScreenShields {
 public:
  explicit RecordingShields(Journal& journal) : journal_(journal) {}
  void Show() override { journal_.steps.push_back("show"); }
  void Hide() override { journal_.steps.push_back("hide"); }

 private:
  Journal& journal_;
};

class RtcPhysicalScreenControlTest : public ::testing::Test {
 protected:
  RtcPhysicalScreenControlTest() {
    EnsureApp();
    control_->SetRunner(&runner_);
    win32::sim::SetSleepHook([](win32::DWORD) {});
    // Trace lets through the Debug messages that the lock test looks for. The rules belong to the
    // shared Logger instance, so the destructor clears them again.
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_blanker"), Logger::Trace}});
  }
  ~RtcPhysicalScreenControlTest() override { Logger::Instance()->ApplyRegexRules({}); }

  std::unique_ptr<RtcPhysicalScreenControl> Make() {
    ScreenShieldSource source;
    source.create = [this](const LogComponentPtr&) {
      return std::make_shared<RecordingShields>(journal_);
    };
    // The shields use the test's own runner, so Steps has to drain it before reading the journal.
    source.uiRunner = &runner_;
    return std::make_unique<RtcPhysicalScreenControl>(log_, "physicalscreencontrol", source);
  }

  // nullopt leaves a field unset, which ApplyRequest takes as no wish at all, unlike false.
  static rtcproto::PhysicalScreenControlMesg Request(std::optional<bool> blank,
                                                     std::optional<bool> block,
                                                     std::optional<bool> lock) {
    rtcproto::PhysicalScreenControlMesg request;
    if (blank) request.set_blank_screen(*blank);
    if (block) request.set_block_input(*block);
    if (lock) request.set_lock_on_disconnect(*lock);
    return request;
  }

  // The blanker's steps with the input blocks and locks, in order.
  std::vector<std::string> Steps() {
    runner_.RunUntilIdle();
    std::vector<std::string> out = journal_.steps;
    // Emptied so that the next call reports only what happened since this one.
    journal_.steps.clear();
    return out;
  }

  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "rtc");
  Journal journal_;
};

TEST_F(RtcPhysicalScreenControlTest, LockOnDisconnectAloneTakesNoLockAndTouchesNothing) {
  auto screen = Make();
  screen->SetControl(control_);
  // Only the lock wish is set, so ApplyRequest finds no change and does not call Apply. The Apply
  // in SetControl returned early, as blank_ and block_ were both false.
  screen->ApplyRequest(Request(std::nullopt, std::nullopt, true));
  EXPECT_TRUE(Steps().empty());
  EXPECT_TRUE(win32::sim::NamedObjects().empty());
  EXPECT_TRUE(win32::sim::Calls("BlockInput").empty());

  screen->ApplyRequest(Request(true, true, std::nullopt));
  EXPECT_EQ(Steps(), std::vector<std::string>{"show"});
  EXPECT_TRUE(win32::sim::InputBlocked());
  ASSERT_EQ(win32::sim::NamedObjects().size(), 1u);
  EXPECT_EQ(win32::sim::NamedObjects()[0].name, "physicalscreencontrol");
  // The same request again does nothing.
  win32::sim::ClearCalls();
  screen->ApplyRequest(Request(true, true, std::nullopt));
  EXPECT_TRUE(Steps().empty());
  EXPECT_TRUE(win32::sim::Calls("BlockInput").empty());
}

TEST_F(RtcPhysicalScreenControlTest, EnforcedPrivacyIgnoresThePartnersWishToUnblank) {
  auto screen = Make();
  screen->EnforcePrivacyMode();
  screen->SetControl(control_);
  EXPECT_EQ(Steps(), std::vector<std::string>{"show"});
  EXPECT_TRUE(win32::sim::InputBlocked());
  // All three wishes are fixed, so no field is taken over and Apply is not called.
  screen->ApplyRequest(Request(false, false, false));
  EXPECT_TRUE(Steps().empty());
  EXPECT_TRUE(win32::sim::InputBlocked());
}

TEST_F(RtcPhysicalScreenControlTest, WaitsEverySecondForTheLockAnotherProxyHolds) {
  auto other = std::make_unique<SingleInstance>("physicalscreencontrol");
  ASSERT_TRUE(other->TryLock());
  auto screen = Make();
  screen->SetControl(control_);
  screen->ApplyRequest(Request(true, std::nullopt, std::nullopt));
  // The first try, in Apply, fails without a log line; the message comes from TryAcquireLock,
  // which the poller runs from one second on.
  runner_.Advance(TimeVal(2, 0));
  EXPECT_TRUE(capture_->Contains("Could not get single instance lock!", "rtc_blanker"));
  EXPECT_TRUE(Steps().empty());

  // Destroying the other holder frees the name, so the retry within the next second gets the lock.
  other.reset();
  runner_.Advance(TimeVal(1, 0));
  EXPECT_TRUE(capture_->Contains("Single instance lock acquired", "rtc_blanker"));
  EXPECT_EQ(Steps(), std::vector<std::string>{"show"});
  capture_->Clear();
  // TryAcquireLock logs whether it succeeds or fails, so three silent seconds mean it no longer
  // runs.
  runner_.Advance(TimeVal(3, 0));
  EXPECT_TRUE(capture_->Messages("rtc_blanker").empty());  // polling stopped
}

TEST_F(RtcPhysicalScreenControlTest, SessionEndLocksBeforeItUnblanksAndUnblocks) {
  auto screen = Make();
  screen->SetControl(control_);
  screen->ApplyRequest(Request(true, true, true));
  // Takes the "show" of the request out of the journal, so the last check sees only the step of
  // the session end.
  Steps();
  win32::sim::ClearCalls();
  screen->OnSessionEnd(TimeVal(30, 0));
  std::vector<std::string> order;
  for (const auto& call : win32::sim::Calls(""))
    if (call.api == "LockWorkStation" || call.api == "BlockInput")
      order.push_back(call.api + call.args);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "LockWorkStation");
  // Name and arguments were joined above, so this stands for BlockInput(FALSE), the last thing
  // OnSessionEnd asks for.
  EXPECT_EQ(order.back(), "BlockInputFALSE");
  EXPECT_EQ(Steps(), std::vector<std::string>{"hide"});
  EXPECT_FALSE(win32::sim::InputBlocked());
}

}  // namespace
}  // namespace zarn
