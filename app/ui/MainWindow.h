#pragma once

#include <QHash>
#include <QMainWindow>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MainWindowStatus.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/display/guiparts/GuiParts.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerControl.h"

class InteractiveAuthUI;
class MultiPartnerPresenterUI;
class PointerOverlayQt;
class QAction;
class QMenu;
struct ConnectToken;
class OAuthlogin;
class QMessageBox;
class SettingsWindow;
class SingleInstance;
class ThemeColors;
class Ui_MainWindow;
namespace zarn {
class ConnectConfig;
class IConnectServer;
class LocalEndpoint;
class MultiPartnerServer;
class RemoteConnectServer_AutoClient;
class RtcControl;
class RtcControlRouter;
class RtcDesktopProxy_Server;
class SharingUrl;
class UpdateChecker;
}  // namespace zarn

// The agent's one window: it keeps the pipe to the service, turns what the service reports into
// pages and texts, and the user's clicks into requests to the service. Main thread only.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `serviceEndpoint` is the pipe to the service the window talks to: the system's agent pipe,
  // or the private service's pipe of a local-only agent (which the agent role starts once it
  // holds the session's guard). `guard` is that guard: the window keeps it for as long as it
  // lives and comes to the front when another agent of the session wakes it. The window does not
  // connect yet: the role starts the client.
  MainWindow(const zarn::LogComponentPtr& log, std::unique_ptr<zarn::LocalEndpoint> serviceEndpoint,
             std::unique_ptr<SingleInstance> guard, bool startMinimized);
  ~MainWindow() override;

  zarn::RemoteConnectServer_AutoClient* AutoClient() { return autoClient_.get(); }
  SingleInstance* Guard() { return singleInstance_.get(); }
  zarn::SharingUrl& ShareLink() { return *shareLink_; }
  const Ui_MainWindow& Form() const { return *ui_; }
  // The tray tooltip the last update chose.
  const QString& TrayToolTip() const { return trayToolTip_; }
  // The settings dialog, made the first time the user opens it; null until then.
  SettingsWindow* Settings() const { return settingsWindow_; }

  void ApplyTheme(const ThemeColors& theme);
  // Keeps the service's pre-connect code equal to the share link's registered code.
  void SyncPreConnectCode();

  // The screen-sharing prompt, for the window's whole life.
  InteractiveAuthUI& AuthPrompt() { return *authPrompt_; }

  // The tray (MainWindowTray.cpp): the icon, its menu and the connections submenu.
  QSystemTrayIcon& TrayIcon() { return *trayIcon_; }
  QMenu& TrayMenu() { return *trayMenu_; }
  QMenu& ConnectionsMenu() { return *connectionsMenu_; }
  // 0 before the first setting, 1 the active picture, 2 the inactive one.
  int TrayIconState() const { return trayIconState; }

  // This session's connections the tray lists (MainWindowConnections.cpp).
  std::vector<zarn::ActiveConnectionInfo> GetSessionActiveConnections();
  // Registers the sharing link when it is missing, expired, or failed over 600 s ago; only while
  // the window shows (unless forced), the host is signed on and sharing is allowed.
  void RefreshSharingLink(bool force);
  // Follows a settings change: proxy, the link's device id and rtcv2, the cloud environment, and
  // plans the interactive update checks once.
  void OnConfigChanged();
  zarn::UpdateChecker& Updates() { return *updateChecker_; }

  // The "Add a user" page, created on first use.
  OAuthlogin* LoginDialog() const { return loginDialog_; }
  void EnsureLoginDialogInitialized();
  // Brings "contactsList" in line with the stored tokens under the add-users policy.
  void UpdateRemoteAccessUserList();
  // Asks, then has the service remove the token; refused under the add-users policy.
  void RemoveRemoteAccessUser(const ConnectToken& token);
  // Presenting to remote partners (MainWindowPresenting.cpp). Sets presenter mode up once, at
  // the first connection to the service: later connections find it in place.
  void InitializeMultiPartnerServer();
  // Follows the presentation's participants (the presenter's own entry "local" among them): the
  // injector and the event pump run while anybody else takes part.
  void OnPartnersChanged(const zarn::MultiPartnerControl::PartnerMap& partners);
  // The elevated injector through which the partners' input reaches the desktop: made and its
  // desktop proxy asked of the service once per presentation, ended once nobody but the
  // presenter is left.
  void StartWindowsInjector();
  void StopWindowsInjector();
  // The presentation's objects, null before the first connection to the service (the injector
  // also while nobody is presented to).
  zarn::MultiPartnerServer* PresenterServer() const { return multiPartnerServer_.get(); }
  MultiPartnerPresenterUI* PresenterWindow() const { return presenterWindow_.get(); }
  PointerOverlayQt* PresenterPointerOverlay() const { return pointerOverlay_.get(); }
  zarn::RtcDesktopProxy_Server* WindowsInjector() const { return windowsInjector_.get(); }
  const std::shared_ptr<zarn::RtcControl>& PresenterControl() const { return presenterControl_; }
  // Keeps the window's Qt events flowing while partners drive the pointer.
  const QTimer& EventPumpTimer() const { return eventPumpTimer_; }

  // Runs a message box modally and returns the button chosen (tests answer it themselves).
  using MessageBoxRunner = std::function<int(QMessageBox& box)>;
  void SetMessageBoxRunner(MessageBoxRunner runner) { runMessageBox_ = std::move(runner); }

 protected Q_SLOTS:
  void onConnectedToRemoteServerAndConfigReady();
  void onDisconnectedFromRemoteServer();
  void unminimizeAndBringToFront();
  void disconnectActiveConnection();
  void UpdateUI();
  void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
  void minimizeToTray();
  void exitAction();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

 private Q_SLOTS:
  void on_settingsButton_clicked();
  void on_addUsersButton_clicked();
  // Starts the configuration wizard; the form has no such button, so nothing triggers it.
  void on_autoSetupButton_clicked();
  void on_settingsButton_2_clicked();
  void on_settingsButton_3_clicked();
  void on_addUserButton_clicked();
  void on_accessComputerDescLabel_linkActivated(QString link);
  void on_copyShortLinkButton_clicked();
  void on_retryShortLinkButton_clicked();
  void on_accessibilityPromptMacButton_clicked();

 private:
  void OnServerStateChanged(zarn::IConnectServer* server, int oldState, int newState);
  // Screen-sharing requests: the service's asks and withdrawals go to the prompt, its decisions
  // back to the service (MainWindowInteractiveAuth.cpp).
  void ConnectInteractiveAuth();
  void OnInteractiveAuthRequest(zarn::IConnectServer* server,
                                const zarn::IConnectServer::InteractiveAuthRequest& request);
  void OnInteractiveAuthRequestCancelled(zarn::IConnectServer* server,
                                         const std::string& requestId);
  void OnInteractiveAuthResult(InteractiveAuthUI* prompt, const std::string& requestId, int result,
                               uint32_t accessMask);
  // True where the policy lets the local user add and remove users; otherwise shows the refusal
  // box with `refusal` as its detail.
  bool MayChangeRemoteAccessUsers(const QString& refusal);
  // Applies the saved cloud environment unless ZARN_ENV chose one at start.
  void ApplyCloudEnvironment();
  // Starts the periodic interactive update check, once per run, unless updates install silently.
  void PlanUpdateChecks();

  void CreateTrayActions();
  void SetUpTray();
  void UpdateTray(const std::vector<zarn::ActiveConnectionInfo>& connections);
  void UpdateConnectionsMenu(const std::vector<zarn::ActiveConnectionInfo>& connections);
  QMenu* BuildConnectionMenu(const zarn::ActiveConnectionInfo& connection, int index);
  void OnActiveConnectionsChanged();
  // A presentation with partners runs, and one of them holds the pointer.
  bool Presenting() const;
  bool PartnerHoldsFocus() const;
  // "View Only" was the answer to a request: partners no longer drive the pointer.
  void OnViewOnly();
  // The router that follows the service pipe and the event pump, from construction on; the
  // presentation's objects go before the router they follow.
  void SetUpPresenting();
  void TearDownPresenting();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  zarn::LogComponentPtr log_;
  std::unique_ptr<Ui_MainWindow> ui_;
  int cloudEnvironment_ = 0;
  bool startMinimized_ = false;
  zarn::IConnectServer* server_ = nullptr;
  std::shared_ptr<zarn::ConnectConfig> config_;
  std::unique_ptr<zarn::RemoteConnectServer_AutoClient> autoClient_;
  std::unique_ptr<SingleInstance> singleInstance_;
  QString copyLinkText_;
  QSize baseSize_{-1, -1};
  std::unique_ptr<zarn::SharingUrl> shareLink_;
  std::string preConnectCode_;
  QString accessTitleTemplate_;
  QString accessListTemplate_;
  QString accessEmptyTemplate_;
  QString trayToolTip_;
  SettingsWindow* settingsWindow_ = nullptr;  // a child of the window
  // Connected and holding the service's configuration since the last (re)connection.
  bool serviceReady_ = false;
  std::unique_ptr<InteractiveAuthUI> authPrompt_;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  std::unique_ptr<QMenu> trayMenu_;
  QMenu* connectionsMenu_ = nullptr;
  QAction* showAction_ = nullptr;
  QAction* stopAction_ = nullptr;
  QAction* exitAction_ = nullptr;
  QPixmap activeTrayPicture_;
  QPixmap inactiveTrayPicture_;
  int trayIconState = 0;
  bool exiting = false;
  // Avatar pictures fetched for the connections' URLs, shown the next time the menu is built.
  QHash<QString, QPixmap> avatars_;
  QTimer linkRefreshTimer_;
  std::unique_ptr<zarn::UpdateChecker> updateChecker_;
  OAuthlogin* loginDialog_ = nullptr;
  MessageBoxRunner runMessageBox_;
  // One hub per active connection of this session, fed from the service pipe; the presentation
  // takes its partners from it.
  std::unique_ptr<zarn::RtcControlRouter> router_;
  std::unique_ptr<PointerOverlayQt> pointerOverlay_;
  std::unique_ptr<zarn::MultiPartnerServer> multiPartnerServer_;
  std::shared_ptr<zarn::RtcControl> presenterControl_;
  std::unique_ptr<zarn::RtcDesktopProxy_Server> windowsInjector_;
  std::unique_ptr<MultiPartnerPresenterUI> presenterWindow_;
  QTimer eventPumpTimer_;
  zarn::SignalConnections connections_;
};

// The agent role's window (GuiParts::makeAgentWindow): a MainWindow.
std::unique_ptr<zarn::AgentWindow> MakeAgentMainWindow(
    const zarn::LogComponentPtr& log, std::unique_ptr<zarn::LocalEndpoint> serviceEndpoint,
    std::unique_ptr<SingleInstance> guard, bool startMinimized);
