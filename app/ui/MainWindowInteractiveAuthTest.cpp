/*
 * Puts screen-sharing requests to a real main window from the service's end and checks which
 * answer comes back. A request sent with service.Ask either shows a toast or is accepted without
 * one, and the outcome returns as an "AuthComplete" line compared as text. Requests meant for a
 * click are first waited for with Asking, because the toast appears on a later turn of the event
 * loop. The last test needs no window and checks the deadline rule alone.
 */
#include <gtest/gtest.h>

#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QTest>

#include "InteractiveAuthUI.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "testing/AgentWindowTest.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/LocalServerIOAdapter.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/ipc/testing/FakeConnectServer.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/platform/win/SingleInstance.h"

namespace {

using zarn::IConnectServer;
using zarn::test::ServiceEnd;

class MainWindowInteractiveAuthTest : public zarn::test::AgentWindowTest {
 protected:
  void SetUp() override {
    AgentWindowTest::SetUp();
    // A fatal failure in the base SetUp just returns from it, so without this check the next line
    // could use a window that was never made.
    if (HasFatalFailure()) return;
    prompt = dynamic_cast<InteractiveAuthUIQt*>(&window->AuthPrompt());
    ASSERT_NE(prompt, nullptr);
  }

  UserNotification& Toast() { return prompt->Notification(); }
  // Visibility alone would not do: the toast may still be up for an earlier request, so the id
  // must match too.
  bool Asking(const std::string& id) {
    return zarn::test::RunQtUntil(
        [&] { return Toast().isVisible() && prompt->CurrentRequestId() == id; });
  }
  void Click(const char* button) {
    auto groups = Toast().findChildren<QParallelAnimationGroup*>();
    // Jumps the last animation group to its end so the click need not wait for it. At least one
    // group must exist, since last() needs a non-empty list.
    groups.last()->setCurrentTime(groups.last()->totalDuration());
    QTest::mouseClick(Toast().findChild<QPushButton*>(button), Qt::LeftButton);
  }

  InteractiveAuthUIQt* prompt = nullptr;
};

TEST_F(MainWindowInteractiveAuthTest, ThePersonsChoiceReachesTheServiceWithItsRights) {
  struct Case {
    const char* action;
    const char* call;  // what the connect server hears, "<id> <user> <result> <mask>"
  };
  // Allow grants all 32 bits (4294967295 is 0xffffffff), view grants mask 1, and both refusals
  // share result 2 with no rights. The timeout has a result of its own, 3.
  const Case cases[] = {
      {"actionButton", "AuthComplete allow alice 1 4294967295"},
      {"thirdButton", "AuthComplete view alice 1 1"},
      {"cancelButton", "AuthComplete ignore alice 2 0"},
      {"closeButton", "AuthComplete close alice 2 0"},
      {"timer", "AuthComplete timer alice 3 0"},
  };
  // Matched to cases by index; distinct ids keep an earlier answer from satisfying a later Told.
  const std::string ids[] = {"allow", "view", "ignore", "close", "timer"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    service.Ask(ids[i]);
    ASSERT_TRUE(Asking(ids[i])) << c.action;
    if (std::string(c.action) == "timer") {
      EXPECT_EQ(Toast().CloseTimer().interval(), 30000);
      // Emits the timer's signal directly, so the 30 seconds are checked but not waited for.
      QMetaObject::invokeMethod(&Toast().CloseTimer(), "timeout");
    } else {
      Click(c.action);
    }
    EXPECT_TRUE(service.Told(c.call)) << c.action;
  }
  EXPECT_TRUE(logs->Contains("Received interactive auth request for: view"));
  EXPECT_TRUE(logs->Contains("Showing IAR for view"));
  // Five requests, five answers: a toast that reported again while closing would raise the count.
  EXPECT_EQ(service.Answers().size(), std::size(cases));
}

TEST_F(MainWindowInteractiveAuthTest, ASecondRequestIsRefusedAndACancelWithdrawsTheFirst) {
  service.Ask("first");
  ASSERT_TRUE(Asking("first"));
  service.Ask("second");
  EXPECT_TRUE(service.Told("AuthComplete second alice 4 0"));
  EXPECT_EQ(prompt->CurrentRequestId(), "first");
  EXPECT_TRUE(Toast().isVisible());

  // The service withdraws the first: the toast goes, and the late refusal is not passed on.
  service.connectServer.InteractiveAuthRequestCancelled(&service.connectServer, "first");
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return !Toast().isVisible(); }));
  EXPECT_TRUE(logs->Contains("Interactive auth request cancelled for: first"));
  zarn::test::DrainQtEvents();
  // The drain gives a late answer for "first" time to arrive; the list must still hold the single
  // refusal.
  EXPECT_EQ(service.Answers(), std::vector<std::string>{"AuthComplete second alice 4 0"});
}

TEST_F(MainWindowInteractiveAuthTest, WhileSwitchedOnRequestsAreAcceptedForViewingOnly) {
  // Switched on in the settings dialog ten minutes ago, for three hours.
  window->findChild<QPushButton*>("settingsButton")->click();
  ASSERT_NE(window->Settings(), nullptr);
  // 10800 - 600 leaves 10200 seconds to run.
  window->Settings()->acceptScreenSharingUntil =
      zarn::TimeVal::Now() + zarn::TimeVal::FromSeconds(3 * 3600 - 600);
  service.Ask("auto");
  EXPECT_TRUE(service.Told("AuthComplete auto alice 1 1"));
  EXPECT_TRUE(logs->Contains("Received interactive auth request for: auto"));
  EXPECT_TRUE(logs->Contains("Accepting interactive auth request"));
  EXPECT_FALSE(Toast().isVisible());

  // Once the period is over the person is asked again.
  window->Settings()->acceptScreenSharingUntil =
      zarn::TimeVal::FromMicroseconds(zarn::TimeVal::Now().TotalMicroseconds() - 1);
  // The deadline is now one microsecond past, so the window goes back to the prompt.
  service.Ask("asked");
  EXPECT_TRUE(Asking("asked"));
}

TEST(ScreenSharingAutoAcceptTest, EndsAtItsDeadline) {
  zarn::test::ManualClock clock;
  const zarn::TimeVal now = clock.Now();
  EXPECT_FALSE(WithinScreenSharingAutoAccept(zarn::TimeVal()));
  EXPECT_TRUE(WithinScreenSharingAutoAccept(now + zarn::TimeVal::FromMicroseconds(1)));
  // The comparison is strict: at the deadline itself acceptance has already ended.
  EXPECT_FALSE(WithinScreenSharingAutoAccept(now));
  clock.AdvanceMs(1);
  EXPECT_FALSE(WithinScreenSharingAutoAccept(now));
}

}  // namespace
