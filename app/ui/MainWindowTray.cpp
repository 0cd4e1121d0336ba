// The main window's tray icon and menu, and how the window hides to the tray and comes back.
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>

#include "ConnectionList.h"
#include "MainWindow.h"
#include "OAuthlogin.h"
#include "SettingsWindow.h"
#include "TrayMenu.h"
#include "win32/Messages.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerServer.h"

namespace {

constexpr int kActiveIcon = 1;
constexpr int kInactiveIcon = 2;

}  // namespace

void MainWindow::CreateTrayActions() {
  showAction_ = new QAction(tr("Show Zarn Rezuziv Irizora"), this);
  connect(showAction_, &QAction::triggered, this, [this] {
    unminimizeAndBringToFront();
    UpdateUI();
  });
  // Only in the menu while a presentation has partners.
  stopAction_ = new QAction(tr("Stop Screen Sharing"), this);
  connect(stopAction_, &QAction::triggered, this, [this] {
    if (multiPartnerServer_) multiPartnerServer_->GetControl().GetSessionInfo()->stopRequested();
  });
  exitAction_ = new QAction(tr("Exit"), this);
  connect(exitAction_, SIGNAL(triggered()), this, SLOT(exitAction()));
}

// Resources are set up before the pixmaps load, because a path Qt cannot find gives an empty
// pixmap and no error. The actions and both menus must exist before FillTrayMenu at the end.
void MainWindow::SetUpTray() {
  InitTrayResources();
  activeTrayPicture_ = QPixmap(QStringLiteral(":/res/trayico-active.png"));
  inactiveTrayPicture_ = QPixmap(QStringLiteral(":/res/trayico-inactive-blue.png"));
  trayMenu_ = std::make_unique<QMenu>();
  connectionsMenu_ = new QMenu(this);
  CreateTrayActions();
  trayIcon_ = std::make_unique<QSystemTrayIcon>();
  // UpdateTray sets the picture only when the state changes, so the two must start as a matching
  // pair.
  trayIconState = kInactiveIcon;
  trayIcon_->setIcon(inactiveTrayPicture_);
  trayIcon_->setVisible(true);
  // The icon does not take ownership of the menu; trayMenu_ keeps it alive.
  trayIcon_->setContextMenu(trayMenu_.get());
  connect(trayIcon_.get(), SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
          SLOT(trayIconActivated(QSystemTrayIcon::ActivationReason)));
  FillTrayMenu(trayMenu_.get(), showAction_, connectionsMenu_, stopAction_, exitAction_, false,
               false);
}

void MainWindow::UpdateTray(const std::vector<zarn::ActiveConnectionInfo>& connections) {
  const bool presenting = Presenting();
  const bool active = !connections.empty() || presenting;
  const int state = active ? kActiveIcon : kInactiveIcon;
  if (state != trayIconState) {
    trayIconState = state;
    trayIcon_->setIcon(active ? activeTrayPicture_ : inactiveTrayPicture_);
  }
  trayIcon_->setToolTip(trayToolTip_);
  // Refilled on each call, not just on a new icon: if a presentation starts while a user is
  // connected, the state stays 1 but the menu changes.
  FillTrayMenu(trayMenu_.get(), showAction_, connectionsMenu_, stopAction_, exitAction_,
               !connections.empty(), presenting);
}

void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason) {
  trayIcon_->contextMenu()->popup(QCursor::pos());
}

void MainWindow::minimizeToTray() {
  hide();
  // Qt::Tool takes away the taskbar button. Its bits include those of Qt::Window, so OR-ing it in
  // changes a plain window's type.
  setWindowFlags(windowFlags() | Qt::Tool);
}

void MainWindow::exitAction() {
  // Set before quitting, as closeEvent reads it to choose between closing and hiding.
  exiting = true;
  QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (exiting) {
    if (loginDialog_) loginDialog_->close();
    if (settingsWindow_) settingsWindow_->close();
    event->accept();
    return;
  }
  // The agent keeps running in the tray; only "Exit" ends it.
  event->ignore();
  hide();
  setWindowFlags(windowFlags() | Qt::Tool);
  UpdateUI();
}

// Acts on title-bar presses itself when TitleBarPressAction asks for it. The event type is checked
// first, since only then does message point to a MSG. Returning true keeps Qt and the system from
// handling the press again, and result is then what the window procedure returns.
bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  if (eventType != "windows_generic_MSG")
    return QMainWindow::nativeEvent(eventType, message, result);
  const auto* msg = static_cast<const win32::MSG*>(message);
  switch (TitleBarPressAction(msg->message, msg->wParam, Presenting(), PartnerHoldsFocus())) {
    case TitleBarPress::Default:
      return QMainWindow::nativeEvent(eventType, message, result);
    case TitleBarPress::Minimize:
      showMinimized();
      break;
    case TitleBarPress::Maximize:
      showMaximized();
      break;
    case TitleBarPress::Close:
      // Goes through closeEvent, so without the exiting flag this hides to the tray.
      close();
      break;
    case TitleBarPress::Swallow:
      break;
  }
  *result = 0;
  return true;
}
