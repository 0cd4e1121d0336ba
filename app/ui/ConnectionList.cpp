/*
 * Builds the tray's list of active connections. SelectSessionConnections picks those to show,
 * FillConnectionsMenu rebuilds the menu from them through the caller's build function, and
 * BuildConnectionSubmenu makes one submenu with the peer's details and a Disconnect entry. The
 * duration text is computed when its entry is made and again when the submenu opens. The other
 * entries keep the texts they were built with, so a changed connection needs a new fill.
 */
#include "ConnectionList.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include "MainWindowStatus.h"
#include "TrayMenu.h"

namespace {

constexpr uint32_t kLocalAuth = 1;
constexpr uint32_t kAnonymous = 3;
constexpr int32_t kCloudBridge = 1;
constexpr int32_t kDirectBridge = 2;
constexpr uint64_t kMinute = 60;
constexpr uint64_t kHour = 3600;
constexpr uint64_t kDay = 86400;

// Looks the texts up in the "MainWindow" context, where a translation must be filed to be found.
QString Tr(const char* text) { return QCoreApplication::translate("MainWindow", text, nullptr); }

QAction* AddDisabled(QMenu* menu, const QString& text) {
  QAction* action = menu->addAction(text);
  action->setEnabled(false);
  return action;
}

}  // namespace

// Shows two units at most and cuts the rest. 90000 seconds are 25 hours, so 1 day and 25 % 24 = 1
// hour: "1d 1h"; 3660 seconds give "1h 1m".
QString FormatConnectionDuration(const zarn::TimeVal& start) {
  const uint64_t seconds =
      zarn::TimeVal::Until(zarn::TimeVal::Now(), start).ToMilliseconds() / 1000;
  const uint64_t hours = (seconds / kHour) % 24;
  const uint64_t minutes = (seconds / kMinute) % 60;
  if (seconds >= kDay) return Tr("%1d %2h").arg(seconds / kDay).arg(hours);
  if (hours > 0) return Tr("%1h %2m").arg(hours).arg(minutes);
  if (minutes > 0) return Tr("%1m %2s").arg(minutes).arg(seconds % kMinute);
  return Tr("%1s").arg(seconds % kMinute);
}

void AddConnectionDurationAction(QMenu* menu, const zarn::TimeVal& start) {
  if (start.IsZero()) return;
  QAction* action = AddDisabled(menu, FormatConnectionDuration(start));
  // With the action as context object, the updates end when the entry is deleted.
  QObject::connect(menu, &QMenu::aboutToShow, action,
                   [action, start] { action->setText(FormatConnectionDuration(start)); });
}

std::vector<zarn::ActiveConnectionInfo> SelectSessionConnections(
    const std::vector<zarn::ActiveConnectionInfo>& all, std::optional<uint32_t> sessionId) {
  std::vector<zarn::ActiveConnectionInfo> listed;
  // Without this return an unknown session would equal a connection's missing one, and such
  // connections would be listed.
  if (!sessionId) return listed;
  for (const auto& connection : all)
    if (connection.captureSessionId == sessionId &&
        (connection.authType == kLocalAuth || connection.authType == kAnonymous))
      listed.push_back(connection);
  return listed;
}

QMenu* BuildConnectionSubmenu(const zarn::ActiveConnectionInfo& connection, int index,
                              QWidget* parent, const ConnectionMenuContext& context) {
  QString user;
  // No SID, no lookup function and a SID without a name all leave the user empty.
  if (connection.userSid && !connection.userSid->empty() && context.accountName)
    user = context.accountName(*connection.userSid);
  if (user.isEmpty()) user = Tr("Unknown Local Account");
  auto* menu = new QMenu(Tr("%1: %2").arg(index + 1).arg(user), parent);
  auto* disconnect = new QAction(Tr("Disconnect"), menu);
  // The id travels in the action, as triggered() itself does not tell the receiver which
  // connection is meant.
  disconnect->setData(QString::fromStdString(connection.connectionId));
  if (context.disconnectReceiver && context.disconnectSlot)
    QObject::connect(disconnect, SIGNAL(triggered()), context.disconnectReceiver,
                     context.disconnectSlot);

  const auto& peer = connection.peer;
  // A cloud peer without an email matches neither branch: its submenu has only Disconnect, with no
  // duration or separator.
  if (peer.bridgeKind == kCloudBridge && !peer.peerInfo.email().empty()) {
    const auto& info = peer.peerInfo;
    // The two-string arg() fills both places at once, so a "%2" within the first name stays as it
    // is.
    QAction* name = AddDisabled(menu, Tr("%1 %2").arg(QString::fromStdString(info.first_name()),
                                                      QString::fromStdString(info.last_name())));
    InitTrayResources();
    QPixmap picture;
    if (!info.avatar_url().empty() && context.avatar)
      picture = context.avatar(QString::fromStdString(info.avatar_url()));
    name->setIcon(picture.isNull() ? QPixmap(QStringLiteral(":/res/unknownuser.png")) : picture);
    AddDisabled(menu, QString::fromStdString(info.email()));
    AddDisabled(menu, Tr("IP: %1").arg(QString::fromStdString(info.ip_address())));
    AddDisabled(menu, QStringLiteral("Type: Cloud"));
    AddConnectionDurationAction(menu, connection.time);
    menu->addSeparator();
  } else if (peer.bridgeKind == kDirectBridge) {
    AddDisabled(menu, Tr("IP: %1").arg(QString::fromStdString(peer.directPeerAddress)));
    AddDisabled(menu, QStringLiteral("Type: Direct"));
    AddConnectionDurationAction(menu, connection.time);
    menu->addSeparator();
  }
  menu->addAction(disconnect);
  return menu;
}

void FillConnectionsMenu(
    QMenu* menu, const std::vector<zarn::ActiveConnectionInfo>& connections,
    const std::function<QMenu*(const zarn::ActiveConnectionInfo&, int)>& build) {
  // Later: the old submenu may be the one open right now.
  for (QAction* action : menu->actions())
    if (QMenu* old = action->menu()) old->deleteLater();
  // After the loop, which needs the actions to reach the old submenus.
  menu->clear();
  if (connections.empty()) {
    menu->setTitle(Tr("No active connections"));
    menu->setEnabled(false);
    return;
  }
  menu->setTitle(ConnectionsTitle(static_cast<int>(connections.size())));
  for (size_t i = 0; i < connections.size(); ++i)
    menu->addMenu(build(connections[i], static_cast<int>(i)));
  // Undoes an earlier empty fill, which disabled the menu.
  menu->setEnabled(true);
}
