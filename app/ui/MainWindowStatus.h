#pragma once

#include <QString>
#include <string>

class QWidget;
class Ui_MainWindow;

// What the main window shows, recomputed from the current state on every update: the page, the
// tray tooltip, the labels with the computer's name and the sharing link with its buttons.
struct MainWindowState {
  // The pipe to the service is connected and the service's configuration has arrived.
  bool serviceLinkReady = false;
  int serverState = 0;      // the connect server's state; 2 is signed on to the cloud
  int accountCount = 0;     // stored tokens with an e-mail address
  int connectionCount = 0;  // this session's active connections
  std::string computerName;
  bool connectToCloud = true;
  bool allowScreenSharing = true;
  int linkStatus = 0;     // 0 none, 1 registering, 2 registered, 3 failed
  std::string shortLink;  // the registered link's display form without its scheme
  // The label texts the form gave, with their "%1"/"%2" placeholders.
  QString accessTitleTemplate;
  QString accessListTemplate;
  QString accessEmptyTemplate;
};

struct MainWindowStatus {
  QWidget* page = nullptr;
  QString trayToolTip;
};

// The tray menu's title for `count` listed connections: "1 user connected" or "%1 users
// connected".
QString ConnectionsTitle(int count);

// Writes the labels, the page and the sharing link of `ui` from `state`; returns the page shown
// and the tray tooltip to set.
MainWindowStatus ShowMainWindowState(const Ui_MainWindow& ui, const MainWindowState& state);

class QPushButton;
namespace zarn {
class ThreadRunner;
}

// "Copy Link": puts `link` (the short link with its scheme) on the clipboard, shows "Copied!" on
// the disabled button, and 2 s later on `runner` gives it back `restoreText` and enables it. A
// button destroyed meanwhile is left alone.
void CopyLinkToClipboard(QPushButton* button, const QString& link, const QString& restoreText,
                         zarn::ThreadRunner* runner);
