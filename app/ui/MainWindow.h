#pragma once

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <memory>
#include <string>

#include "MainWindowStatus.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/display/guiparts/GuiParts.h"

class SettingsWindow;
class SingleInstance;
class ThemeColors;
class Ui_MainWindow;
namespace zarn {
class ConnectConfig;
class IConnectServer;
class LocalEndpoint;
class RemoteConnectServer_AutoClient;
class SharingUrl;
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

 protected Q_SLOTS:
  void onConnectedToRemoteServerAndConfigReady();
  void onDisconnectedFromRemoteServer();
  void unminimizeAndBringToFront();
  void UpdateUI();

 private Q_SLOTS:
  void on_accessComputerDescLabel_linkActivated(QString link);
  void on_copyShortLinkButton_clicked();
  void on_retryShortLinkButton_clicked();
  void on_accessibilityPromptMacButton_clicked();
  void on_settingsButton_clicked();
  void on_settingsButton_2_clicked();
  void on_settingsButton_3_clicked();

 private:
  void OnServerStateChanged(zarn::IConnectServer* server, int oldState, int newState);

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
  zarn::SignalConnections connections_;
};

// The agent role's window (GuiParts::makeAgentWindow): a MainWindow.
std::unique_ptr<zarn::AgentWindow> MakeAgentMainWindow(
    const zarn::LogComponentPtr& log, std::unique_ptr<zarn::LocalEndpoint> serviceEndpoint,
    std::unique_ptr<SingleInstance> guard, bool startMinimized);
