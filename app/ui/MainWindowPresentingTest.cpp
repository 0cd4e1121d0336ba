/*
 * Runs the agent's window through whole presentations: partners join and leave at the service's
 * end, and the tests watch the injector, event pump, bar, tray and closing notice follow. Join and
 * Leave change the service's connection list, announce it, and wait until the participant count
 * has moved and queued events are handled, so the checks after them see a settled window. Session
 * gives the state that window and partners share, such as who holds the pointer. The last test
 * builds a window without any service.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <regex>

#include "InteractiveAuthUI.h"
#include "MainWindow.h"
#include "MultiPartnerPresenterUI.h"
#include "testing/AgentWindowTest.h"
#include "win32/Messages.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/platform/win/SingleInstance.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerServer.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace {

using zarn::test::DrainQtEvents;
using zarn::test::RunQtUntil;

// The agent's window on the service's real end of the agent pipe. The partners are connections
// the service lists for the agent's session (1) with the screen-sharing kind, each of which
// reaches the agent through its first record.
class MainWindowPresentingTest : public zarn::test::AgentWindowTest {
 protected:
  void SetUp() override {
    AgentWindowTest::SetUp();
    if (HasFatalFailure()) return;
    // The multi-partner server is made after the window has connected, and Session dereferences
    // it, so no test may start before it exists.
    ASSERT_TRUE(RunQtUntil([&] { return window->PresenterServer() != nullptr; }));
  }

  zarn::MultiPartnerControl::MultiPartnerSessionInfo& Session() {
    return *window->PresenterServer()->GetControl().GetSessionInfo();
  }
  // Counts the presenter as well: 1 means nobody else takes part, and the injector is wanted from
  // 2 upwards.
  size_t Participants() { return Session().partners.Get().size(); }

  void Join(const std::string& id) {
    zarn::ActiveConnectionInfo c;
    c.connectionId = id;
    c.captureSessionId = 1;
    c.authType = zarn::ActiveConnectionInfo::kPartnerConnection;
    c.peer.peerInfo.set_first_name("Partner " + id);
    service.connectServer.connections.push_back(c);
    service.connectServer.ActiveConnectionsChanged();
    // Read after the list was announced and before the first record is delivered, so the wait
    // below shows that the record itself brought the partner in.
    const size_t before = Participants();
    service.connectServer.ControlPeerAndEventReceived(&service.connectServer, c,
                                                      zarn::rtcproto::ControlPeerAndEvent());
    ASSERT_TRUE(RunQtUntil([&] { return Participants() == before + 1; })) << id;
    // The window hears of the change on a later turn; a partner always has an injector.
    ASSERT_TRUE(RunQtUntil([&] { return window->WindowsInjector() != nullptr; })) << id;
    DrainQtEvents();
  }
  void Leave(const std::string& id) {
    auto& list = service.connectServer.connections;
    // Read before the announcement, because here the changed list alone removes the partner. An id
    // that is not listed would make the wait below fail.
    const size_t before = Participants();
    std::erase_if(list, [&](const zarn::ActiveConnectionInfo& c) { return c.connectionId == id; });
    service.connectServer.ActiveConnectionsChanged();
    ASSERT_TRUE(RunQtUntil([&] { return Participants() == before - 1; })) << id;
    DrainQtEvents();
  }
  UserNotification& Toast() {
    // A cast to a reference throws on a wrong type, so no null check is needed.
    return dynamic_cast<InteractiveAuthUIQt&>(window->AuthPrompt()).Notification();
  }
  // Matches the whole text; a null result is how the tests show that an entry is gone.
  QAction* TrayEntry(const QString& text) {
    for (QAction* a : window->TrayMenu().actions())
      if (a->text() == text) return a;
    return nullptr;
  }
  // Counts messages equal to the line, not those that merely contain it, so a repeated shutdown
  // would show.
  size_t Said(const std::string& line) {
    const auto messages = logs->Messages();
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), line));
  }
};

TEST_F(MainWindowPresentingTest, PresenterModeIsSetUpOnceWithEveryRightForThePresenter) {
  zarn::MultiPartnerServer* server = window->PresenterServer();
  MultiPartnerPresenterUI* bar = window->PresenterWindow();
  auto* overlay = window->PresenterPointerOverlay();
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(overlay, nullptr);
  const auto& control = window->PresenterControl();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->GetAccessMask().Get(), 0xffffffffu);
  EXPECT_EQ(server->GetControl().localControl, control);
  EXPECT_TRUE(server->GetControl().localMapper);
  EXPECT_EQ(Participants(), 1u);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(window->WindowsInjector(), nullptr);
  EXPECT_FALSE(window->EventPumpTimer().isActive());

  // The pipe came back: the same presentation goes on.
  ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "onConnectedToRemoteServerAndConfigReady"));
  // Setting up again returns early when a server exists. Equal pointers prove it; fresh objects
  // would drop the partners of a running presentation.
  EXPECT_EQ(window->PresenterServer(), server);
  EXPECT_EQ(window->PresenterWindow(), bar);
  EXPECT_EQ(window->PresenterPointerOverlay(), overlay);
  EXPECT_EQ(window->PresenterControl(), control);
}

TEST_F(MainWindowPresentingTest, TheInjectorAndPumpRunWhilePartnersTakePartAndTheEndIsShown) {
  Join("p1");
  zarn::RtcDesktopProxy_Server* injector = window->WindowsInjector();
  ASSERT_NE(injector, nullptr);
  EXPECT_TRUE(window->EventPumpTimer().isActive());
  EXPECT_EQ(window->EventPumpTimer().interval(), 33);
  // The service let the launch through: the agent's session has a partner.
  ASSERT_TRUE(RunQtUntil([&] { return service.launcher.launches.size() == 1; }));
  // The proxy is told the injector's own endpoint name, which is how the two find each other.
  EXPECT_EQ(service.launcher.launches[0],
            (std::vector<std::string>{"--desktopproxy", injector->EndpointName()}));
  EXPECT_TRUE(window->PresenterWindow()->isVisible());
  EXPECT_EQ(window->TrayIconState(), 1);
  EXPECT_NE(TrayEntry("Stop Screen Sharing"), nullptr);

  // A second partner starts nothing new; the first leaving ends nothing.
  Join("p2");
  Leave("p1");
  // Participants go from 2 to 3 and back to 2, never down to 1, so the injector stays and the
  // service is not asked for another launch.
  EXPECT_EQ(window->WindowsInjector(), injector);
  EXPECT_EQ(service.launcher.launches.size(), 1u);
  EXPECT_TRUE(window->EventPumpTimer().isActive());
  EXPECT_FALSE(Toast().isVisible());

  // The shutdown line is logged at Debug, so the level is lowered just for this departure and the
  // rules are emptied again afterwards.
  zarn::Logger::Instance()->ApplyRegexRules({{std::regex("mainwindow"), zarn::Logger::Debug}});
  Leave("p2");
  zarn::Logger::Instance()->ApplyRegexRules({});
  EXPECT_EQ(window->WindowsInjector(), nullptr);
  EXPECT_FALSE(window->EventPumpTimer().isActive());
  EXPECT_EQ(Said("Shutting down windows injector"), 1u);
  // The notice hangs on the bar's visibility signal, which is handled asynchronously, so it has to
  // be waited for.
  ASSERT_TRUE(RunQtUntil([&] { return Toast().isVisible(); }));
  EXPECT_EQ(Toast().Form().titleLabel->text(), "Screen Sharing Ended");
  EXPECT_EQ(window->TrayIconState(), 2);
  EXPECT_EQ(TrayEntry("Stop Screen Sharing"), nullptr);

  // A new presentation has an injector of its own.
  Join("p3");
  ASSERT_NE(window->WindowsInjector(), nullptr);
  // The launcher keeps the earlier launch in its list, so the second injector brings the count to
  // 2.
  ASSERT_TRUE(RunQtUntil([&] { return service.launcher.launches.size() == 2; }));
}

TEST_F(MainWindowPresentingTest, AStopByThePresenterEndsWithoutTheNotice) {
  Join("p1");
  int stops = 0;
  Session().stopRequested.connect([&] { ++stops; });
  TrayEntry("Stop Screen Sharing")->trigger();
  // The stop signal is just a request; the partner is still listed until Leave removes it below.
  EXPECT_EQ(stops, 1);

  QTest::mouseClick(window->PresenterWindow()->StopButton(), Qt::LeftButton);
  DrainQtEvents();
  EXPECT_EQ(stops, 2);
  Leave("p1");
  EXPECT_EQ(window->WindowsInjector(), nullptr);
  EXPECT_FALSE(window->PresenterWindow()->isVisible());
  // Leave has drained the events, so the handler for the hidden bar has had its turn; it skips the
  // notice because the bar's stopRequested is set.
  EXPECT_FALSE(Toast().isVisible());
}

// The title bar acts on the press only while a partner drives the pointer.
TEST_F(MainWindowPresentingTest, TitleBarPressesFollowWhoHoldsThePointer) {
  // nativeEvent is not public. A derived class may take its address, and the resulting member
  // pointer also works on a window that is no Peek.
  struct Peek : MainWindow {
    static auto NativeEvent() { return &Peek::nativeEvent; }
  };
  auto press = [&](uintptr_t hitTest) {
    win32::MSG msg{};
    msg.message = win32::WM_NCLBUTTONDOWN;
    msg.wParam = hitTest;
    long result = 5;
    const QByteArray type("windows_generic_MSG");
    // True means the window consumed the message and Qt passes it no further; false leaves the
    // press to the usual handling.
    return (window.get()->*Peek::NativeEvent())(type, &msg, &result);
  };
  window->show();
  Join("p1");
  Session().focusHolderId.Set("local");
  EXPECT_FALSE(press(win32::HTMINBUTTON));
  EXPECT_FALSE(window->isMinimized());
  Session().focusHolderId.Set("p1");
  // Consumed because a partner holds the pointer, yet this part of the title bar must not minimise
  // the window.
  EXPECT_TRUE(press(win32::HTSYSMENU));
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(press(win32::HTMINBUTTON));
  EXPECT_TRUE(window->isMinimized());
}

TEST_F(MainWindowPresentingTest, ViewOnlyTakesThePointerFromThePartners) {
  Join("p1");
  DrainQtEvents();
  ASSERT_TRUE(Session().allowControl.Get());
  // The partner drags: it holds the pointer with its left button down.
  auto& control = window->PresenterServer()->GetControl();
  const auto partner = Session().partners.Get().at("p1");
  zarn::rtcproto::MouseEvent press;
  press.mutable_position()->set_x(40);
  press.mutable_position()->set_y(30);
  press.set_button(zarn::rtcproto::MouseButtonLeft);
  press.set_pressed(true);
  // Sent through the control rather than set by hand, so that focus and button state arise
  // together as in a real drag.
  control.ProcessMouseEvent(partner, press);
  ASSERT_EQ(Session().focusHolderId.Get(), "p1");
  int changes = 0;
  Session().allowControl.Changed.connect([&](const bool&) { ++changes; });
  // Emitted in place of a click. The handler runs on the same thread, so the effects can be
  // checked at once.
  window->AuthPrompt().SignalViewOnly(&window->AuthPrompt());
  EXPECT_FALSE(Session().allowControl.Get());
  EXPECT_EQ(Session().focusHolderId.Get(), "local");
  // The held button must be let go too, or the drag would outlast the loss of control.
  EXPECT_EQ(partner->buttonState.Get(), 0u);
  window->AuthPrompt().SignalViewOnly(&window->AuthPrompt());
  // The second signal finds control already off and must not announce another change.
  EXPECT_EQ(changes, 1);
}

TEST(MainWindowPresentingBeforeServiceTest, ViewOnlyBeforeTheServiceAnsweredChangesNothing) {
  // Declared before the window so that it is destroyed after it.
  zarn::test::ScopedPipeDirectory pipes;
  MainWindow window(zarn::Logger::Instance()->CreateComponent("test", {}),
                    std::make_unique<zarn::LocalEndpointQt>("nobody_listens", false),
                    std::make_unique<SingleInstance>("com_tevlo_zarn_agent_test"), true);
  // With no service the multi-partner server is never made, and the handler must return before
  // touching it.
  window.AuthPrompt().SignalViewOnly(&window.AuthPrompt());
  EXPECT_EQ(window.PresenterServer(), nullptr);
  EXPECT_EQ(window.PresenterWindow(), nullptr);
  DrainQtEvents();
}

}  // namespace
