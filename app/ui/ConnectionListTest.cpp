/*
 * Checks the tray's connection list on real menus, with the clock set by hand so that durations
 * come out exact. Connection, Cloud and Direct make sample connections, and Entries turns a menu
 * into texts that a test compares in one go, order and disabled state included. A test that reads
 * a duration sets up its ManualClock before it builds a menu, since the text is computed then. The
 * submenus belong to a parent widget on the test's stack and go with it.
 */
#include "ConnectionList.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QWidget>

#include "testing/Screenshot.h"
#include "zarn/base/testing/ManualClock.h"

namespace {

using zarn::ActiveConnectionInfo;
using zarn::TimeVal;

// Where the manual clock stands in these tests.
constexpr int64_t kNow = 100000;

// Leaves the bridge kind, SID and start time at their defaults, so the caller sets what it needs.
ActiveConnectionInfo Connection(const std::string& id, std::optional<uint32_t> session,
                                uint32_t authType) {
  ActiveConnectionInfo c;
  c.connectionId = id;
  c.captureSessionId = session;
  c.authType = authType;
  return c;
}

// Started 3660 seconds before kNow, which reads "1h 1m". An empty email makes the submenu leave
// out the peer's details.
ActiveConnectionInfo Cloud(const std::string& id, const std::string& email) {
  auto c = Connection(id, 1, 1);
  c.peer.bridgeKind = 1;
  c.peer.peerInfo.set_email(email);
  c.peer.peerInfo.set_first_name("Ada");
  c.peer.peerInfo.set_last_name("Lovelace");
  c.peer.peerInfo.set_ip_address("203.0.113.7");
  c.time = TimeVal(kNow - 3660, 0);
  return c;
}

// 59 seconds old, the last value before the text changes to minutes. It has no SID, so its title
// names an unknown account.
ActiveConnectionInfo Direct(const std::string& id) {
  auto c = Connection(id, 1, 3);
  c.peer.bridgeKind = 2;
  c.peer.directPeerAddress = "192.0.2.10:5938";
  c.time = TimeVal(kNow - 59, 0);
  return c;
}

// The menu's entries as texts, "-" for a separator and "(off)" after a disabled one.
std::vector<std::string> Entries(const QMenu* menu) {
  std::vector<std::string> entries;
  for (const QAction* a : menu->actions()) {
    // A separator gets a mark of its own, which keeps its place in the compared list.
    if (a->isSeparator()) {
      entries.push_back("-");
      continue;
    }
    entries.push_back(a->text().toStdString() + (a->isEnabled() ? "" : " (off)"));
  }
  return entries;
}

ConnectionMenuContext Context() {
  ConnectionMenuContext context;
  context.accountName = [](const std::string& sid) {
    return sid == "S-1-5-21-1-1001" ? QStringLiteral("PC\\alice") : QString();
  };
  return context;
}

TEST(ConnectionListTest, DurationsCountWholeElapsedSeconds) {
  // 200000 and not kNow: the longest case, 172861 seconds, would put the start before zero.
  zarn::test::ManualClock clock(TimeVal(200000, 0));
  // Most values stand next to the limit of a unit. In the last, 172861 seconds are 48 hours and 61
  // seconds: the hours come to 48 % 24 = 0, and the minute is not shown.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0s"},        {59, "59s"},           {60, "1m 0s"},      {3599, "59m 59s"},
      {3600, "1h 0m"},  {3660, "1h 1m"},       {86399, "23h 59m"}, {86400, "1d 0h"},
      {90000, "1d 1h"}, {172800 + 61, "2d 0h"}};
  for (const auto& [elapsed, text] : cases)
    EXPECT_EQ(
        FormatConnectionDuration(TimeVal(200000 - static_cast<int64_t>(elapsed), 0)).toStdString(),
        text)
        << elapsed;
  // Milliseconds are cut, not rounded; a start ahead of now is no time at all.
  EXPECT_EQ(FormatConnectionDuration(TimeVal(200000 - 60, 1)).toStdString(), "59s");
  EXPECT_EQ(FormatConnectionDuration(TimeVal(200000 + 500, 0)).toStdString(), "0s");
}

TEST(ConnectionListTest, TheDurationEntryIsCurrentEachTimeTheMenuOpens) {
  zarn::test::ManualClock clock(TimeVal(kNow, 0));
  QMenu menu;
  AddConnectionDurationAction(&menu, TimeVal(kNow - 5, 0));
  AddConnectionDurationAction(&menu, TimeVal());  // unknown start: no entry
  ASSERT_EQ(Entries(&menu), (std::vector<std::string>{"5s (off)"}));
  // 5 + 120 = 125 seconds, so the text turns to "2m 5s". The signal is emitted by hand, so no menu
  // has to open.
  clock.Advance(TimeVal::FromSeconds(120));
  Q_EMIT menu.aboutToShow();
  EXPECT_EQ(Entries(&menu), (std::vector<std::string>{"2m 5s (off)"}));
}

TEST(ConnectionListTest, OnlyThisSessionsLogonAndAnonymousConnectionsAreListed) {
  // Each entry left out has its own reason: another session, type 2, no session, type 0.
  const std::vector<ActiveConnectionInfo> all = {Connection("mine-logon", 1, 1),
                                                 Connection("other-logon", 2, 1),
                                                 Connection("mine-sharing", 1, 2),
                                                 Connection("mine-anonymous", 1, 3),
                                                 Connection("unknown-session", std::nullopt, 1),
                                                 Connection("unauthenticated", 1, 0)};
  std::vector<std::string> ids;
  for (const auto& c : SelectSessionConnections(all, 1)) ids.push_back(c.connectionId);
  EXPECT_EQ(ids, (std::vector<std::string>{"mine-logon", "mine-anonymous"}));
  // A session that could not be found lists nobody, not the connections without a session.
  EXPECT_TRUE(SelectSessionConnections(all, std::nullopt).empty());
}

TEST(ConnectionListTest, EachBridgeShowsWhatIsKnownOfThePeer) {
  zarn::test::ManualClock clock(TimeVal(kNow, 0));
  QWidget parent;
  auto alice = Cloud("c1", "ada@example.com");
  // The one SID that Context() can name.
  alice.userSid = "S-1-5-21-1-1001";
  QMenu* cloud = BuildConnectionSubmenu(alice, 0, &parent, Context());
  EXPECT_EQ(cloud->title(), "1: PC\\alice");
  EXPECT_EQ(Entries(cloud), (std::vector<std::string>{"Ada Lovelace (off)", "ada@example.com (off)",
                                                      "IP: 203.0.113.7 (off)", "Type: Cloud (off)",
                                                      "1h 1m (off)", "-", "Disconnect"}));
  // Not cached: the stand-in picture.
  EXPECT_FALSE(cloud->actions().at(0)->icon().isNull());

  // No SID here, so the title falls back; index 1 shows as 2.
  QMenu* direct = BuildConnectionSubmenu(Direct("d1"), 1, &parent, Context());
  EXPECT_EQ(direct->title(), "2: Unknown Local Account");
  EXPECT_EQ(Entries(direct),
            (std::vector<std::string>{"IP: 192.0.2.10:5938 (off)", "Type: Direct (off)",
                                      "59s (off)", "-", "Disconnect"}));

  // A cloud peer with no email: no details, duration or separator, though the start time is set.
  auto unknownSid = Cloud("c2", "");
  unknownSid.userSid = "S-1-5-21-9-9";  // an account the machine cannot name
  QMenu* noEmail = BuildConnectionSubmenu(unknownSid, 2, &parent, Context());
  EXPECT_EQ(noEmail->title(), "3: Unknown Local Account");
  EXPECT_EQ(Entries(noEmail), (std::vector<std::string>{"Disconnect"}));
  // The id is there even when nothing is known of the peer, so Disconnect still tells which
  // connection is meant.
  EXPECT_EQ(noEmail->actions().at(0)->data().toString(), "c2");
  EXPECT_EQ(cloud->parent(), &parent);
}

TEST(ConnectionListTest, TheTitleCountsTheListAndRebuildsDoNotGatherSubmenus) {
  zarn::test::ManualClock clock(TimeVal(kNow, 0));
  QWidget parent;
  auto* menu = new QMenu(&parent);
  const auto build = [&](const ActiveConnectionInfo& c, int i) {
    return BuildConnectionSubmenu(c, i, &parent, Context());
  };
  FillConnectionsMenu(menu, {}, build);
  EXPECT_EQ(menu->title(), "No active connections");
  EXPECT_FALSE(menu->isEnabled());
  // A fill after an empty one must enable the menu again.
  FillConnectionsMenu(menu, {Direct("d1")}, build);
  EXPECT_EQ(menu->title(), "1 user connected");
  EXPECT_TRUE(menu->isEnabled());

  const std::vector<ActiveConnectionInfo> two = {Cloud("c1", "ada@example.com"), Direct("d1")};
  FillConnectionsMenu(menu, two, build);
  // deleteLater() takes effect only when its events are delivered, and this test runs no event
  // loop. Delivered here, they leave the menu and its two current submenus as the count to hold.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const int children = parent.children().size();
  // Each round replaces two submenus, 2000 in all; if they were kept, the count would grow by as
  // many.
  for (int i = 0; i < 1000; ++i) FillConnectionsMenu(menu, two, build);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(parent.children().size(), children);
  EXPECT_EQ(menu->title(), "2 users connected");
  EXPECT_EQ(Entries(menu),
            (std::vector<std::string>{"1: Unknown Local Account", "2: Unknown Local Account"}));
}

TEST(ConnectionListTest, TwoConnectionsLookAsDrawn) {
  // The clock stands still, so the durations in the pictures, "1h 1m" and "59s", are the same in
  // each run.
  zarn::test::ManualClock clock(TimeVal(kNow, 0));
  QWidget parent;
  auto* menu = new QMenu(&parent);
  auto cloud = Cloud("c1", "ada@example.com");
  cloud.userSid = "S-1-5-21-1-1001";
  FillConnectionsMenu(menu, {cloud, Direct("d1")}, [&](const ActiveConnectionInfo& c, int i) {
    return BuildConnectionSubmenu(c, i, &parent, Context());
  });
  EXPECT_TRUE(zarn::test::GrabAndCompare(menu, "connections_menu_two"));
  EXPECT_TRUE(zarn::test::GrabAndCompare(menu->actions().at(0)->menu(), "connections_menu_cloud"));
  EXPECT_TRUE(zarn::test::GrabAndCompare(menu->actions().at(1)->menu(), "connections_menu_direct"));
}

}  // namespace
