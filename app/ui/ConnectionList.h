#pragma once

#include <QPixmap>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zarn/ipc/ActiveConnectionInfo.h"

class QMenu;
class QWidget;

// How long a connection has lasted, from its start on the monotonic clock: "%1d %2h", "%1h %2m",
// "%1m %2s" or "%1s". A start that lies ahead of now counts as no time at all.
QString FormatConnectionDuration(const zarn::TimeVal& start);

// Adds the disabled duration entry to `menu` and keeps it current every time the menu opens. A
// zero (unknown) start adds nothing.
void AddConnectionDurationAction(QMenu* menu, const zarn::TimeVal& start);

// The connections the tray lists for session `sessionId` (none for an unknown session): those of
// that session logged on with an account or anonymously, in the server's order. Screen-sharing
// connections belong to the presentation and are left out.
std::vector<zarn::ActiveConnectionInfo> SelectSessionConnections(
    const std::vector<zarn::ActiveConnectionInfo>& all, std::optional<uint32_t> sessionId);

// What one connection's submenu needs besides the connection.
struct ConnectionMenuContext {
  // The account name for a SID string.
  std::function<QString(const std::string& sid)> accountName;
  // The avatar picture fetched earlier for a URL, or a null pixmap.
  std::function<QPixmap(const QString& url)> avatar;
  // Where "Disconnect" sends the connection's id.
  QObject* disconnectReceiver = nullptr;
  const char* disconnectSlot = nullptr;
};

// One connection's submenu, "%1: %2" with `index` + 1 and the user, owned by `parent`.
QMenu* BuildConnectionSubmenu(const zarn::ActiveConnectionInfo& connection, int index,
                              QWidget* parent, const ConnectionMenuContext& context);

// Refills the tray's connections menu: "No active connections" (disabled) when empty, else the
// count title and one submenu per connection. The submenus of the previous fill are deleted, so
// a window that rebuilds the menu on every update does not gather them.
void FillConnectionsMenu(
    QMenu* menu, const std::vector<zarn::ActiveConnectionInfo>& connections,
    const std::function<QMenu*(const zarn::ActiveConnectionInfo&, int)>& build);
