/*
 * Builds the agent's main window and keeps it in step with the service client, settings, sharing
 * link and theme. The signal handlers mostly end in UpdateUI, which gathers a fresh
 * MainWindowState from those sources and hands it to ShowMainWindowState, then refreshes the tray
 * and its menu. Building the window does not connect it: ConnectToService starts the adapter,
 * Ready sets serviceReady_ and signs the host on, and ConnectionLost clears the flag again. The
 * client owns the server object that the window uses through a raw pointer, so the destructor
 * gives up the client last.
 */
#include "MainWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileOpenEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>

#include "AbsentButton.h"
#include "IconFont.h"
#include "InteractiveAuthUI.h"
#include "MainWindowTheme.h"
#include "MultiPartnerPresenterUI.h"
#include "OAuthlogin.h"
#include "PointerOverlayQt.h"
#include "SettingsWindow.h"
#include "ThemeColors.h"
#include "Ui_MainWindow.h"
#include "UrlHandler.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/app/UpdateChecker.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/net/SharingUrl.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/platform/win/SingleInstance.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerServer.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace {

constexpr int kIconFontSize = 20;
// Ten minutes (600000 / 1000 / 60). A tick only asks; RefreshSharingLink decides whether the link
// needs registering.
constexpr int kLinkRefreshIntervalMs = 600000;
// The title bar buttons are listed one by one, so the window gets no maximize button.
constexpr Qt::WindowFlags kWindowFlags =
    Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

}  // namespace

MainWindow::MainWindow(const zarn::LogComponentPtr& log,
                       std::unique_ptr<zarn::LocalEndpoint> serviceEndpoint,
                       std::unique_ptr<SingleInstance> guard, bool startMinimized)
    : QMainWindow(nullptr),
      log_(log->CreateChild("mainwindow")),
      ui_(std::make_unique<Ui_MainWindow>()),
      startMinimized_(startMinimized),
      singleInstance_(std::move(guard)),
      shareLink_(std::make_unique<zarn::SharingUrl>(log_, zarn::ThreadRunnerQt::Current())),
      runMessageBox_([](QMessageBox& box) { return box.exec(); }),
      connections_(zarn::ThreadRunnerQt::Current(), "mw") {
  autoClient_ = std::make_unique<zarn::RemoteConnectServer_AutoClient>(
      log_, zarn::ThreadRunnerQt::Current(), std::move(serviceEndpoint));
  // Borrowed from autoClient_ and valid only as long as it lives, whereas config_ shares
  // ownership.
  server_ = autoClient_->client();
  config_ = autoClient_->client()->GetConfig();
  updateChecker_ = std::make_unique<zarn::UpdateChecker>(log_);

  // Made before setupUi so that a child of this name already exists when Qt matches on_name_signal
  // slots to children by object name.
  new AbsentButton(this, "autoSetupButton");
  ui_->setupUi(this);
  setWindowFlags(kWindowFlags);
  // The labels still hold their placeholders here, as in "Access this %1 from anywhere". They are
  // copied before the first UpdateUI so that every update can start from the raw text.
  accessTitleTemplate_ = ui_->accessComputerLabel->text();
  accessListTemplate_ = ui_->accessComputerDescLabel->text();
  accessEmptyTemplate_ = ui_->accessComputerNoContactDescLabel->text();
  baseSize_ = size();
  ui_->pageStack->setCurrentWidget(ui_->connectingPage);

  using zarn::SignalConnections;
  connections_.Add(
      singleInstance_->OtherInstanceStarted.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { unminimizeAndBringToFront(); })));
  connections_.Add(
      autoClient_->Ready.connect(SignalConnections::AsyncWithLifetimeCheck(connections_, [this] {
        // Set before the handler runs, because the UpdateUI at its end reads the flag to show the
        // service link as ready and to fill the user list.
        serviceReady_ = true;
        onConnectedToRemoteServerAndConfigReady();
      })));
  connections_.Add(autoClient_->ConnectionLost.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this](int) {
        // Cleared first for the same reason: the repaint must show the link as down and leave the
        // user list as it was.
        serviceReady_ = false;
        onDisconnectedFromRemoteServer();
      })));
  connections_.Add(server_->StateChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](zarn::IConnectServer* server, zarn::IConnectServer::State oldState,
                           zarn::IConnectServer::State newState) {
        OnServerStateChanged(server, oldState, newState);
      })));

  // What the service refused is told to the user where it was asked for.
  connections_.Add(autoClient_->client()->RequestRefused.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this](const std::string& what) {
        // Refusals are matched by request name. The dialogs are created on demand, so a null
        // pointer means there is no page to tell and the refusal is dropped.
        if (what == "AddAuthNonce" && loginDialog_) loginDialog_->ShowRefused();
        if ((what == "SetServerConfig" || what == "DeleteServerConfig" ||
             what == "ResetAllSettings") &&
            settingsWindow_)
          settingsWindow_->ShowRefused();
      })));

  SetUpPresenting();
  ConnectInteractiveAuth();
  SetUpTray();
  connections_.Add(
      server_->ActiveConnectionsChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { OnActiveConnectionsChanged(); })));

  ApplyTheme(ThemeColors::Instance());
  connections_.Add(
      ThemeColors::Instance().SignalChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { ApplyTheme(ThemeColors::Instance()); })));

  if (startMinimized_) {
    hide();
    // A tool window gets no taskbar button on Windows, so a minimized start leaves only the tray
    // icon. unminimizeAndBringToFront takes the flag off again.
    setWindowFlags(windowFlags() | Qt::Tool);
  } else {
    unminimizeAndBringToFront();
  }

  ui_->contactsList->setAttribute(Qt::WA_MacShowFocusRect, false);
  copyLinkText_ = ui_->copyShortLinkButton->text();
  SetMainWindowFonts(this, *ui_);

  connections_.Add(shareLink_->status.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](const zarn::SharingUrl::Status&) {
        // Sync comes first, so the service is given the code before the page shows the link as
        // registered.
        SyncPreConnectCode();
        UpdateUI();
      })));
  connections_.Add(config_->ValueChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string&) { OnConfigChanged(); })));
  connect(&linkRefreshTimer_, &QTimer::timeout, this, [this] { RefreshSharingLink(false); });
  linkRefreshTimer_.start(kLinkRefreshIntervalMs);

  // An invitation link that arrives before the sign-in page exists creates the page, which then
  // handles it and every later one itself.
  connect(&UrlHandler::instance(), &UrlHandler::connectCodeReceived, this,
          [this](std::string code) {
            if (loginDialog_) return;
            // Qt does not deliver a signal to connections made while it is being emitted, so the
            // new page misses this code and has to be handed it explicitly. The slot is found by
            // its name at run time: renaming it breaks the call without a compile error. Being
            // queued, the call also needs std::string registered as a Qt metatype.
            EnsureLoginDialogInitialized();
            QMetaObject::invokeMethod(loginDialog_, "OnConnectCodeReceived", Qt::QueuedConnection,
                                      Q_ARG(std::string, code));
          });
  UpdateUI();
}

// The order counts: the sign-off needs server_, which lives inside autoClient_, so the client may
// only be given away at the end.
MainWindow::~MainWindow() {
  // An agent that does not start with Windows takes the host off the cloud when it ends.
  if (config_ && server_ && !config_->GetAutoStart()) server_->Disconnect();
  // After this no handler registered in connections_ can reach a window that is half torn down.
  connections_.DisconnectAll(false);
  TearDownPresenting();
  // A pipe that goes drops what it has not sent yet, and the sign-off was only just written: the
  // client (and its pipe) goes on the next pass of the main loop, once the write has left.
  zarn::ThreadRunnerQt::Current()->RunAsync(
      [client = std::shared_ptr<zarn::RemoteConnectServer_AutoClient>(std::move(autoClient_))] {});
}

// Without the icon font GetFontAwesome returns no value, and the icon buttons keep their letters,
// such as "S".
void MainWindow::ApplyTheme(const ThemeColors& theme) {
  ApplyMainWindowTheme(this, *ui_, theme, GetFontAwesome(kIconFontSize));
}

// The reported states are ignored because UpdateUI asks the server for its current one. The link
// is refreshed here since registering it requires a signed-on host, which may have just become
// true.
void MainWindow::OnServerStateChanged(zarn::IConnectServer*, int, int) {
  RefreshSharingLink(false);
  UpdateUI();
}

// Timer ticks do nothing for the link while the window is hidden, so showing it forces a check
// instead of waiting up to ten minutes for the next tick.
void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  RefreshSharingLink(true);
}

// Runs on every connection, not just the first. SyncPreConnectCode therefore sends a registered
// code again even if it has not changed, so a restarted service learns it too.
void MainWindow::onConnectedToRemoteServerAndConfigReady() {
  server_->Connect();
  ApplyCloudEnvironment();
  InitializeMultiPartnerServer();
  SyncPreConnectCode();
  UpdateUI();
}

void MainWindow::onDisconnectedFromRemoteServer() { UpdateUI(); }

void MainWindow::unminimizeAndBringToFront() {
  const Qt::WindowStates old = windowState();
  // Qt::Tool shares its bits with Qt::Window, which a top-level window keeps.
  setWindowFlags((windowFlags() & ~Qt::Tool) | Qt::Window);
  // setWindowFlags hides the window, so it must be shown again. showNormal also drops the
  // minimized and maximized states, which is why the old state was read beforehand.
  showNormal();
  // Restores the rest of the old state: minimized plus maximized, for example, comes back as
  // maximized plus active.
  setWindowState((old & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void MainWindow::SyncPreConnectCode() {
  if (config_->GetAllowScreenSharing() &&
      shareLink_->status.Get() == zarn::SharingUrl::Status::Registered) {
    // Remembered because the later removal must name the code, and the link may have lost it by
    // then.
    preConnectCode_ = shareLink_->AuthCode();
    server_->AddPreConnectAuthCode(preConnectCode_);
  } else if (!preConnectCode_.empty()) {
    server_->RemovePreConnectAuthCode(preConnectCode_);
    // Emptied so that further calls without a registered link send no second removal.
    preConnectCode_.clear();
  }
}

void MainWindow::UpdateUI() {
  MainWindowState state;
  // Only tokens with an email count as accounts: three tokens, one of them without an email, give
  // 2.
  for (const auto& token : config_->GetServerAuthTokensEncoded().tokens)
    if (!token.email.empty()) ++state.accountCount;
  // Both conditions are needed: the adapter can be connected before the configuration has arrived,
  // and serviceReady_ is cleared by an asynchronous handler, so it can lag behind a lost pipe.
  state.serviceLinkReady =
      serviceReady_ && autoClient_->adapter()->GetState() ==
                           zarn::RemoteConnectServer_AutoClient::Adapter::Connected;
  state.serverState = server_->GetState();
  state.computerName = config_->GetDisplayComputerName();
  state.connectToCloud = config_->GetConnectToQuelm();
  state.allowScreenSharing = config_->GetAllowScreenSharing();
  state.linkStatus = static_cast<int>(shareLink_->status.Get());
  state.shortLink = shareLink_->LastResult().GetDisplayUrl(false);
  state.accessTitleTemplate = accessTitleTemplate_;
  state.accessListTemplate = accessListTemplate_;
  state.accessEmptyTemplate = accessEmptyTemplate_;
  // Fetched once, so the count on the page, the submenu and the tray all describe the same moment.
  const auto listed = GetSessionActiveConnections();
  state.connectionCount = static_cast<int>(listed.size());
  trayToolTip_ = ShowMainWindowState(*ui_, state).trayToolTip;
  UpdateConnectionsMenu(listed);
  UpdateTray(listed);
  // Before the service's settings arrive the token list is not known yet, not empty.
  if (serviceReady_) UpdateRemoteAccessUserList();
}

void MainWindow::on_accessComputerDescLabel_linkActivated(QString link) {
  QDesktopServices::openUrl(QUrl(link));
}

void MainWindow::on_copyShortLinkButton_clicked() {
  CopyLinkToClipboard(ui_->copyShortLinkButton,
                      QString::fromStdString(shareLink_->LastResult().GetDisplayUrl(true)),
                      copyLinkText_, zarn::ThreadRunnerQt::Current());
}

void MainWindow::on_retryShortLinkButton_clicked() {
  shareLink_->Reset();
  shareLink_->RegisterShortUrl();
}

void MainWindow::on_accessibilityPromptMacButton_clicked() {}

void MainWindow::on_settingsButton_clicked() {
  // Made once and shown again on every later request; closing it only hides it.
  if (!settingsWindow_) {
    settingsWindow_ = new SettingsWindow(log_, this);
    settingsWindow_->SetConnectServer(server_, config_);
  }
  settingsWindow_->show();
}

void MainWindow::on_autoSetupButton_clicked() { LaunchConfigurationWizard(); }

// Slots are bound by object name, so each page's settings button needs its own; all three lead to
// the one settings window.
void MainWindow::on_settingsButton_2_clicked() { on_settingsButton_clicked(); }

void MainWindow::on_settingsButton_3_clicked() { on_settingsButton_clicked(); }

namespace {

// Gives the agent role its AgentWindow interface and owns the MainWindow behind it.
class AgentMainWindow final : public zarn::AgentWindow {
 public:
  explicit AgentMainWindow(std::unique_ptr<MainWindow> window) : window_(std::move(window)) {}
  void ConnectToService() override { window_->AutoClient()->adapter()->Connect(); }
  // The link takes the road of a link the platform opens: the URL handler filters the event.
  void OpenLink(const std::string& link) override {
    // postEvent takes ownership of the event and delivers it on a later pass of the event loop,
    // where the filter installed by MakeAgentMainWindow sees it before the application does.
    QCoreApplication::postEvent(qApp, new QFileOpenEvent(QUrl(QString::fromStdString(link))));
  }

 private:
  std::unique_ptr<MainWindow> window_;
};

}  // namespace

// The filter is in place before the window is built. Qt keeps a filter only once per object, so a
// repeated call does not make links arrive twice.
std::unique_ptr<zarn::AgentWindow> MakeAgentMainWindow(
    const zarn::LogComponentPtr& log, std::unique_ptr<zarn::LocalEndpoint> serviceEndpoint,
    std::unique_ptr<SingleInstance> guard, bool startMinimized) {
  // The platform hands "zdc" links to the application object.
  qApp->installEventFilter(&UrlHandler::instance());
  return std::make_unique<AgentMainWindow>(std::make_unique<MainWindow>(
      log, std::move(serviceEndpoint), std::move(guard), startMinimized));
}
