// The main window's list of this session's active connections, shown in the tray menu.
#include <QAction>
#include <QMenu>

#include "AvatarDownload.h"
#include "ConnectionList.h"
#include "MainWindow.h"
#include "win32/Processes.h"
#include "win32/Sessions.h"
#include "zarn/platform/win/LocalUser.h"

namespace {

// What the service is told a disconnect from the tray is.
constexpr int kDisconnectedByUser = 9;

}  // namespace

// If the lookup fails, session stays empty instead of 0, because 0 is a real Windows session id
// and would select that session's connections.
std::vector<zarn::ActiveConnectionInfo> MainWindow::GetSessionActiveConnections() {
  std::optional<uint32_t> session;
  win32::DWORD id = 0;
  if (win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &id)) session = id;
  return SelectSessionConnections(server_->GetActiveConnections(), session);
}

void MainWindow::OnActiveConnectionsChanged() {
  log_->Log(zarn::Logger::Debug, "Active connections changed");
  UpdateUI();
}

void MainWindow::UpdateConnectionsMenu(const std::vector<zarn::ActiveConnectionInfo>& connections) {
  for (const auto& connection : connections) {
    const QString url = QString::fromStdString(connection.peer.peerInfo.avatar_url());
    if (url.isEmpty() || avatars_.contains(url)) continue;
    // The callback only stores the picture and rebuilds nothing, so the avatar appears when the
    // menu is next filled.
    FetchAvatarPicture(url, this, [this, url](const QImage& picture) {
      avatars_.insert(url, QPixmap::fromImage(picture));
    });
  }
  FillConnectionsMenu(connectionsMenu_, connections,
                      [this](const zarn::ActiveConnectionInfo& connection, int index) {
                        return BuildConnectionMenu(connection, index);
                      });
}

QMenu* MainWindow::BuildConnectionMenu(const zarn::ActiveConnectionInfo& connection, int index) {
  ConnectionMenuContext context;
  context.accountName = [](const std::string& sid) {
    return QString::fromStdString(LocalUser(sid).GetAccountName());
  };
  // value() returns a null pixmap for a URL whose picture has not arrived, so the submenu can be
  // built without waiting.
  context.avatar = [this](const QString& url) { return avatars_.value(url); };
  context.disconnectReceiver = this;
  // SLOT() is matched as text at run time: if the slot is renamed and this string is not,
  // Disconnect stops working with no compile error.
  context.disconnectSlot = SLOT(disconnectActiveConnection());
  return BuildConnectionSubmenu(connection, index, this, context);
}

// Works only when triggered by a menu action, whose data must carry the connection's id; called
// directly, sender() is null and nothing is closed.
void MainWindow::disconnectActiveConnection() {
  auto* action = qobject_cast<QAction*>(sender());
  if (!action) return;
  server_->CloseActiveConnection(action->data().toString().toStdString(), kDisconnectedByUser);
}
