#pragma once

#include <QDialog>
#include <QHostInfo>
#include <QModelIndex>
#include <QStandardItemModel>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"

class QAbstractButton;
class QKeyEvent;
class QShowEvent;
class QLineEdit;
class QMessageBox;
class QUrl;
namespace Ui {
class SettingsWindow;
}
namespace zarn {
class ConnectConfig;
class IConnectServer;
class ThreadRunner;
}  // namespace zarn

// Starts the configuration wizard ("configurationwizard.exe" beside the program) through the
// shell and returns at once; a failure is only logged.
void LaunchConfigurationWizard();
// The process-wide log component "unknown", made on first use.
zarn::LogComponentPtr DefaultLogComponent();
// The computer name proposed while none is configured: the NetBIOS name without ".local", else
// "<first name>'s PC" from the user's display name, else "Unknown".
std::string GetDefaultComputerName();
// Whether a Windows message is a mouse button pressed on the title bar's close button (left,
// right or middle button in the non-client area, hit-test code 20).
bool IsTitleBarClosePress(uint32_t message, uint64_t hitTest);

// The agent's settings dialog: six pages chosen from a list, read from the configuration store
// and written back as the user changes them (the proxy waits for Apply, the computer name for 3 s
// of quiet). "AllowChangeConfig" false locks what the administrator manages. Main thread only.
class SettingsWindow : public QDialog {
  Q_OBJECT

 public:
  // `runner` is the main thread's runner (tests pass a manual one): configuration changes and the
  // delayed name commit are delivered there.
  SettingsWindow(const zarn::LogComponentPtr& log, QWidget* parent,
                 zarn::ThreadRunner* runner = nullptr);
  ~SettingsWindow() override;

  // Binds the dialog to the connect server (not owned) and the store; once, before the first show.
  void SetConnectServer(zarn::IConnectServer* server, std::shared_ptr<zarn::ConnectConfig> config);

  const Ui::SettingsWindow& Form() const { return *form; }
  // The service refused a change of this dialog (only an administrator may change settings):
  // tells the user, once for changes refused while the box is up. The control itself returns
  // to the stored value with the settings the service sends along.
  void ShowRefused();
  const std::string& DefaultComputerName() const { return defaultComputerName; }

  // Until this time (monotonic) interactive screen-sharing requests are accepted without a
  // prompt, for viewing only; zero: off.
  zarn::TimeVal acceptScreenSharingUntil;

  // How the dialog asks and shows: modal message boxes (returning the button that closed the
  // box), links opened in the browser, and the keyboard modifiers of a click. Tests replace them.
  std::function<QAbstractButton*(QMessageBox&)> runMessageBox;
  std::function<void(const QUrl&)> openUrl;
  std::function<Qt::KeyboardModifiers()> keyboardModifiers;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

 private Q_SLOTS:
  void localHostInfoAvailable(QHostInfo host);
  void settingsList_currentChanged(QModelIndex current, QModelIndex previous);
  void on_rdpPortEdit_textEdited(QString text);
  void on_vncPortEdit_textEdited(QString text);
  void on_rdpGroup_clicked(bool checked);
  void on_vncGroup_clicked(bool checked);
  void on_proxyTypeCombo_currentIndexChanged(int index);
  void on_proxyAddressEdit_textEdited(QString text);
  void on_proxyUsernameEdit_textEdited(QString text);
  void on_proxyPasswordEdit_textEdited(QString text);
  void on_autoUpdateCheckbox_clicked(bool checked);
  void on_sendFeedbackCheckbox_clicked(bool checked);
  void on_logsButton_clicked();
  void on_autoStartCheckbox_clicked(bool checked);
  void on_updateCheckButton_clicked();
  void on_configWizardButton_clicked();
  void on_proxyApplyButton_clicked();
  void on_proxyResetButton_clicked();
  void on_uninstallButton_clicked();
  void on_rtcGroup_clicked(bool checked);
  void on_proxyDefaultsButton_clicked();
  void on_betaEnrollCheckbox_clicked(bool checked);
  void on_cloneConfigButton_clicked();
  void on_resetConfigButton_clicked();
  void on_computerNameLineEdit_textEdited(QString text);
  void on_computerNameLineEdit_returnPressed();
  void on_whatsNewButton_clicked();
  void on_rtcLocalCheckbox_clicked(bool checked);
  void on_rtcLocalPortEdit_textEdited(QString text);
  void on_rtcAudioDeviceComboxBox_currentIndexChanged(int index);
  void on_rtcChangeOutputDeviceCheckbox_clicked(bool checked);
  void on_usbRedirectionCheckbox_clicked(bool checked);
  void on_acceptScreenSharingRequestsCheckbox_clicked(bool checked);
  void on_checkMacPermissionsButton_clicked();
  void on_fingerprintButton_clicked();
  void on_copyLaunchUrlButton_clicked();
  void on_cloudEnvCombo_currentIndexChanged(int index);

 private:
  QStandardItem* MakePageItem(const QString& text, QWidget* page);
  void UpdateUI();
  void LoadProxySettings();
  void UpdateProxyButtons();
  void NormalizeFonts();
  bool AllowChange();
  // Stores the port field's text when it is a whole port (1-65535); anything else stores nothing.
  void CommitPort(QLineEdit* edit, bool (zarn::ConnectConfig::*set)(int32_t));
  void CommitComputerName(const QString& text);
  std::string HostFingerprint();

  Ui::SettingsWindow* form;
  zarn::LogComponentPtr logger;
  std::shared_ptr<zarn::ConnectConfig> config;
  zarn::IConnectServer* server = nullptr;
  QStandardItemModel pageModel;
  QHostInfo hostInfo{-1};
  QString proxyAddress;
  QString proxyUserName;
  QString proxyPassword;
  int32_t proxyType = 0;
  std::string defaultComputerName;
  zarn::ThreadRunner* runner_;
  zarn::TrackedRunner nameCommitRunner;
  zarn::TrackedRunner screenShareRunner_;
  // Set (on any thread) when a proxy key changed since the last reload: only then does a
  // configuration change replace the proxy edit in progress.
  std::shared_ptr<std::atomic<bool>> proxyKeyChanged_ = std::make_shared<std::atomic<bool>>(false);
  zarn::SignalConnections connections;
  bool developerOptionsUnlocked = false;
  bool showingRefusal = false;
};
