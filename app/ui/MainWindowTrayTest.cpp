/*
 * Tests the tray menu, title-bar presses and hiding of the main window at two levels. Tables of
 * cases call TitleBarPressAction and FillTrayMenu directly; the fixture's tests run a real
 * MainWindow joined by a pipe to a ServiceEnd that the fixture holds. There a test announces a
 * list of connections or triggers a menu entry, then reads the window's state back. Announcements
 * take effect through Qt's event loop, so events must run before the checks.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "MainWindow.h"
#include "TrayMenu.h"
#include "testing/Screenshot.h"
#include "testing/ServiceEnd.h"
#include "win32/Messages.h"
#include "win32/Processes.h"
#include "win32/Sessions.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/platform/win/SingleInstance.h"

namespace {

// The menu's entries as texts, "-" for a separator.
std::vector<std::string> Entries(const QMenu& menu) {
  std::vector<std::string> entries;
  for (const QAction* a : menu.actions())
    entries.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return entries;
}

QAction* Find(const QMenu& menu, const QString& text) {
  for (QAction* a : menu.actions())
    if (a->text() == text) return a;
  return nullptr;
}

TEST(TrayMenuTest, TitleBarPressesActAtOnceOnlyWhileAPartnerHoldsThePointer) {
  using win32::WM_NCLBUTTONDOWN;
  struct Case {
    uint32_t message;
    uintptr_t hitTest;
    bool presenting;
    bool partner;
    TitleBarPress action;
  };
  // An immediate action needs three things together: a press of a mouse button on the title bar, a
  // presentation, and a partner with the pointer. Then the hit-test value picks the action:
  // HTMINBUTTON gives Minimize, while HTHELP, which has no action of its own, gives Swallow.
  // HTCAPTION stays with the system even then.
  const Case cases[] = {
      {WM_NCLBUTTONDOWN, win32::HTMINBUTTON, true, true, TitleBarPress::Minimize},
      {win32::WM_NCRBUTTONDOWN, win32::HTMAXBUTTON, true, true, TitleBarPress::Maximize},
      {win32::WM_NCMBUTTONDOWN, win32::HTCLOSE, true, true, TitleBarPress::Close},
      {WM_NCLBUTTONDOWN, win32::HTSYSMENU, true, true, TitleBarPress::Swallow},
      {WM_NCLBUTTONDOWN, win32::HTHELP, true, true, TitleBarPress::Swallow},
      {WM_NCLBUTTONDOWN, win32::HTCAPTION, true, true, TitleBarPress::Default},
      // The presenter holds the pointer, or nobody watches: the system's own handling.
      {WM_NCLBUTTONDOWN, win32::HTCLOSE, true, false, TitleBarPress::Default},
      {WM_NCLBUTTONDOWN, win32::HTCLOSE, false, true, TitleBarPress::Default},
      // Another message with the same number in wParam.
      {win32::WM_ERASEBKGND, win32::HTCLOSE, true, true, TitleBarPress::Default},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TitleBarPressAction(c.message, c.hitTest, c.presenting, c.partner), c.action)
        << c.message << " " << c.hitTest;
}

TEST(TrayMenuTest, TheMenuHoldsWhatTheStateNeedsAndLooksAsDrawn) {
  QWidget owner;
  auto* show = new QAction("Show Zarn Rezuziv Irizora", &owner);
  auto* stop = new QAction("Stop Screen Sharing", &owner);
  auto* exit = new QAction("Exit", &owner);
  auto* connections = new QMenu("1 user connected", &owner);
  struct Case {
    bool connections;
    bool presenting;
    std::vector<std::string> entries;
    const char* picture;
  };
  const Case cases[] = {
      {false, false, {"Show Zarn Rezuziv Irizora", "-", "Exit"}, "tray_menu_idle"},
      {false,
       true,
       {"Show Zarn Rezuziv Irizora", "-", "Stop Screen Sharing", "-", "Exit"},
       "tray_menu_presenting"},
      {true,
       false,
       {"Show Zarn Rezuziv Irizora", "-", "1 user connected", "-", "Exit"},
       "tray_menu_connected"},
  };
  // One menu serves all the cases, so FillTrayMenu must also drop what the last case put in: the
  // third expects no "Stop Screen Sharing" after the second had it. The actions must survive this,
  // as they are reused and belong to owner.
  QMenu menu;
  for (const Case& c : cases) {
    FillTrayMenu(&menu, show, connections, stop, exit, c.connections, c.presenting);
    EXPECT_EQ(Entries(menu), c.entries) << c.picture;
    menu.adjustSize();
    EXPECT_TRUE(zarn::test::GrabAndCompare(&menu, c.picture));
  }
}

class MainWindowTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::DWORD id = 0;
    ASSERT_TRUE(win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &id));
    // The real session number, so that Connection() can make entries for this session and, with
    // session + 1, for another.
    session = id;
    window = std::make_unique<MainWindow>(
        log_, std::make_unique<zarn::LocalEndpointQt>(kPipe, false),
        std::make_unique<SingleInstance>("com_tevlo_zarn_agent_test"), false);
    window->AutoClient()->adapter()->Connect();
    // Waits until the service has seen the agent; an earlier announcement would have no one to
    // reach.
    ASSERT_TRUE(zarn::test::RunQtUntil([&] { return !service.agents.empty(); }));
  }
  void TearDown() override {
    // The window goes first, while the service end and the pipe directory still exist; the drain
    // then runs what its destruction left queued.
    window.reset();
    zarn::test::DrainQtEvents();
  }

  zarn::ActiveConnectionInfo Connection(const std::string& id, uint32_t inSession) const {
    zarn::ActiveConnectionInfo c;
    c.connectionId = id;
    c.captureSessionId = inSession;
    c.authType = 1;
    c.peer.bridgeKind = 2;
    c.peer.directPeerAddress = "192.0.2.10";
    return c;
  }
  // Replaces the service's whole list, so a connection left out counts as ended and an empty list
  // ends them all.
  void Announce(std::vector<zarn::ActiveConnectionInfo> connections) {
    service.connectServer.connections = std::move(connections);
    service.connectServer.ActiveConnectionsChanged();
  }

  static constexpr char kPipe[] = "com_tevlo_zarn_connect_agent_service";
  zarn::test::ScopedPipeDirectory pipes_;
  zarn::LogComponentPtr log_ = zarn::Logger::Instance()->CreateComponent("test", {});
  zarn::test::ServiceEnd service{kPipe};
  std::unique_ptr<MainWindow> window;
  uint32_t session = 0;
};

TEST_F(MainWindowTrayTest, TheIconAndMenuFollowTheSessionsConnections) {
  QSystemTrayIcon& tray = window->TrayIcon();
  EXPECT_EQ(window->TrayIconState(), 2);
  EXPECT_FALSE(tray.icon().isNull());
  EXPECT_TRUE(tray.isVisible());
  EXPECT_EQ(tray.contextMenu(), &window->TrayMenu());
  EXPECT_EQ(Entries(window->TrayMenu()),
            (std::vector<std::string>{"Show Zarn Rezuziv Irizora", "-", "Exit"}));

  // Another session's connection and this session's screen sharing are not the tray's.
  auto sharing = Connection("sharing", session);
  sharing.authType = 2;
  Announce({Connection("elsewhere", session + 1), sharing});
  // No change is expected, so there is no condition to wait for: the queued events are run and the
  // state must still be 2.
  zarn::test::DrainQtEvents();
  EXPECT_EQ(window->TrayIconState(), 2);

  Announce({Connection("id1", session), Connection("elsewhere", session + 1),
            Connection("id2", session)});
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return window->TrayIconState() == 1; }));
  EXPECT_EQ(Entries(window->TrayMenu()),
            (std::vector<std::string>{"Show Zarn Rezuziv Irizora", "-", "2 users connected", "-",
                                      "Exit"}));
  EXPECT_EQ(tray.toolTip(), window->TrayToolTip());
  const QMenu& list = window->ConnectionsMenu();
  ASSERT_EQ(list.actions().size(), 2);
  // The index counts only the listed connections: with "elsewhere" filtered out between them, id1
  // is 0 and id2 is 1. So the title starts with 2 and "Disconnect" must close id2.
  QMenu* second = list.actions().at(1)->menu();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->title(), "2: Unknown Local Account");
  Find(*second, "Disconnect")->trigger();
  EXPECT_TRUE(service.Told("Close id2 9"));

  Announce({});
  ASSERT_TRUE(zarn::test::RunQtUntil([&] { return window->TrayIconState() == 2; }));
  EXPECT_EQ(Entries(window->TrayMenu()),
            (std::vector<std::string>{"Show Zarn Rezuziv Irizora", "-", "Exit"}));
}

TEST_F(MainWindowTrayTest, CloseHidesToTheTrayAndOnlyExitCloses) {
  ASSERT_TRUE(window->isVisible());
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::Tool));

  window->showMinimized();
  window->hide();
  Find(window->TrayMenu(), "Show Zarn Rezuziv Irizora")->trigger();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->isMinimized());
  // Compares the whole type, since testFlag(Qt::Window) would also hold for a Qt::Tool window,
  // whose bits include it.
  EXPECT_EQ(window->windowFlags() & Qt::WindowType_Mask, Qt::Window);

  Find(window->TrayMenu(), "Exit")->trigger();
  // Triggering "Exit" set the exiting flag, so the same call that was refused above is now
  // accepted.
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
