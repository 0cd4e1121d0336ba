/*
 * Shows the stored configuration in a paged dialog and writes the user's changes back to the
 * store. The constructor builds the pages and timers without a store; SetConnectServer then binds
 * one and fills the widgets, and has to run before the controls are used because many slots
 * dereference the store directly. From there data goes in a circle: a slot writes a value, the
 * store's ValueChanged signal comes back debounced, and UpdateUI rewrites the widgets from the
 * store. The proxy fields step out of that circle, as their edits live in members until they are
 * applied or reloaded.
 */
#include "SettingsWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <mutex>
#include <optional>

#include "Ui_SettingsWindow.h"
#include "win32/Errors.h"
#include "win32/Messages.h"
#include "win32/Processes.h"
#include "zarn/base/HostName.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/connect/app/DiagnosticArchive.h"
#include "zarn/connect/app/UpdateChecker.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/net/core/SplitHostPort.h"
#include "zarn/net/core/Url.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/platform/win/core/OSVersion.h"

namespace {

// The field validators and CommitPort share these bounds, so what can be typed and what is stored
// agree. Port 0 is outside them.
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
constexpr zarn::TimeVal kReloadDebounce(0, 25000);
// Counted from the last keystroke, since each edit cancels the pending commit and starts a new
// one.
constexpr zarn::TimeVal kNameCommitDelay(3, 0);
// 10800 seconds are three hours.
constexpr zarn::TimeVal kScreenSharingWindow(10800, 0);

// Looks the text up in the "SettingsWindow" translation context, which is also the one the class's
// own tr() uses. Without a translation Qt returns the source text.
QString Tr(const char* text) {
  return QCoreApplication::translate("SettingsWindow", text, nullptr);
}

// The path is appended as it is, so it has to bring its own leading slash, as in
// "/redir/whatsnew".
QString WebPage(const char* path) {
  return QString::fromStdString(zarn::CloudEnvironmentConfig::Instance().Get().webAppUrl) +
         QString::fromLatin1(path);
}

// Sets a check box or group without a click of its own reaching the slots.
template <typename W>
void SetChecked(W* widget, bool checked) {
  if (widget->isChecked() != checked) widget->setChecked(checked);
}

// Exact, case-sensitive match on the four keys that LoadProxySettings reads. A further proxy
// setting has to be added in both places, or its changes would not reload the fields.
bool IsProxyKey(const std::string& key) {
  return key == "ProxyType" || key == "ProxyAddress" || key == "ProxyUserName" ||
         key == "ProxyPassword";
}

}  // namespace

zarn::LogComponentPtr DefaultLogComponent() {
  // The static local is initialised once even when several threads arrive together, and later
  // calls return the same component.
  static const zarn::LogComponentPtr component =
      zarn::Logger::Instance()->CreateComponent("unknown", {});
  return component;
}

void LaunchConfigurationWizard() {
  QString path =
      QCoreApplication::applicationDirPath() + QString::fromLatin1("/configurationwizard.exe");
  // Qt returns the directory with forward slashes; the shell is given the native form.
  path.replace(QLatin1Char('/'), QLatin1Char('\\'));
  // Keeps the characters alive for the call, because lpFile merely points into this string.
  const std::u16string file = path.toStdU16String();
  // The empty braces zero the fields that are not set below, so the shell sees no parameters,
  // directory or owner window.
  win32::SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.lpVerb = u"open";
  info.lpFile = file.c_str();
  info.nShow = win32::SW_SHOW;
  if (!win32::ShellExecuteExW(&info))
    DefaultLogComponent()->InfoPrintf("ShellExec failed: %i", int(win32::GetLastError()));
}

std::string GetDefaultComputerName() {
  std::string name = zarn::ReplaceAllCopy(zarn::GetComputerNetBiosName(), ".local", "");
  if (!name.empty()) return name;
  const std::string display = LocalUser::GetCurrentUserDisplayName();
  const std::vector<std::string> parts = zarn::SplitStringToVector(display, " ", 1);
  // If the split yields no parts the whole display name is used. An empty result falls through to
  // "Unknown" instead of producing "'s PC".
  const std::string first = parts.empty() ? display : parts.front();
  if (!first.empty()) return first + "'s PC";
  return "Unknown";
}

bool IsTitleBarClosePress(uint32_t message, uint64_t hitTest) {
  constexpr uint32_t kNcLeftDown = 0xA1, kNcRightDown = 0xA4, kNcMiddleDown = 0xA7;
  constexpr uint64_t kHitClose = 20;
  return (message == kNcLeftDown || message == kNcRightDown || message == kNcMiddleDown) &&
         hitTest == kHitClose;
}

// The tracked runners and the signal connections are built from runner_, so runner_ has to stay
// declared before them in the class: members are initialised in declaration order, whatever the
// order of this list.
SettingsWindow::SettingsWindow(const zarn::LogComponentPtr& log, QWidget* parent,
                               zarn::ThreadRunner* runner)
    : QDialog(parent),
      form(new Ui::SettingsWindow),
      logger(log->CreateChild("settingsui")),
      runner_(runner ? runner : zarn::ThreadRunnerQt::Current()),
      nameCommitRunner(runner_),
      screenShareRunner_(runner_),
      connections(runner_, "sw") {
  // These three are plain function members so that they can be replaced after construction. The
  // slots compare the returned button with the buttons of the box, which is still alive at that
  // point.
  runMessageBox = [](QMessageBox& box) {
    box.exec();
    return box.clickedButton();
  };
  openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  keyboardModifiers = [] { return QGuiApplication::keyboardModifiers(); };

  // Besides creating the widgets, setupUi connects slots by their names, on_<object>_<signal>.
  // Renaming a widget or such a slot on one side alone breaks the connection without a compile
  // error.
  form->setupUi(this);
  form->settingsList->setModel(&pageModel);
  setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint);

  pageModel.appendRow(MakePageItem(Tr("General"), form->generalSettings));
  pageModel.appendRow(MakePageItem(Tr("Network"), form->networkSettings));
  pageModel.appendRow(MakePageItem(Tr("Advanced"), form->advancedSettings));
  pageModel.appendRow(MakePageItem(Tr("Diagnostics"), form->diagSettings));
  pageModel.appendRow(MakePageItem(Tr("Updates"), form->updateSettings));
  pageModel.appendRow(MakePageItem(Tr("Configuration"), form->configSettings));

  defaultComputerName = GetDefaultComputerName();
  form->computerNameLineEdit->setPlaceholderText(QString::fromStdString(defaultComputerName));

  // Has to follow setModel, which gives the view a new selection model; a connection made earlier
  // would hang on the old one.
  connect(form->settingsList->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &SettingsWindow::settingsList_currentChanged);
  // Done after the connection above, so that selecting the first row already runs the slot and
  // brings up the General page.
  form->settingsList->setCurrentIndex(pageModel.index(0, 0));

  // The lookup runs in the background and its result arrives later through the event loop, so the
  // dialog can appear before the addresses are known.
  QHostInfo::lookupHost(QHostInfo::localHostName(), this, SLOT(localHostInfoAvailable(QHostInfo)));

  form->versionValueLabel->setText(QString::fromStdString(zarn::GetAppVersionString()));
  form->userValueLabel->setText(QString::fromStdString(LocalUser::CurrentUser().GetAccountName()));

  // A port is stored once its field is left, and only a whole port: a half-typed number or an
  // empty field would otherwise reach the store on every keystroke.
  for (auto [edit, set] :
       {std::pair{form->rdpPortEdit, &zarn::ConnectConfig::SetRDPPort},
        std::pair{form->vncPortEdit, &zarn::ConnectConfig::SetVNCPort},
        std::pair{form->rtcLocalPortEdit, &zarn::ConnectConfig::SetRtcLocalServerPort}}) {
    // The edit is the validator's parent and deletes it.
    edit->setValidator(new QIntValidator(kMinPort, kMaxPort, edit));
    // The init captures copy edit and set, because structured bindings cannot be captured by name
    // in C++17.
    connect(edit, &QLineEdit::editingFinished, this,
            [this, edit = edit, set = set] { CommitPort(edit, set); });
  }
  // The update channel the user picks is stored (a refresh moving the index is not a pick).
  connect(form->updateTypeCombo, QOverload<int>::of(&QComboBox::activated), this,
          [this](int index) {
            if (config && AllowChange()) config->SetUpdateType(index);
          });

  QFont dialogFont = font();
  dialogFont.setPointSize(10);
  setFont(dialogFont);
  // Takes the dialog's font as its base, so the size has to be set before this call.
  NormalizeFonts();

  // UpdateUI goes on setting the state of some of these hidden audio controls but does not show
  // them. The proxy error label is different: UpdateProxyButtons shows and hides it.
  form->macOSPermissionCheckGroup->hide();
  form->rtcAudioDeviceLabel->hide();
  form->rtcAudioDeviceComboxBox->hide();
  form->rtcChangeOutputDeviceCheckbox->hide();
  form->proxyAddressErrorLabel->hide();
}

SettingsWindow::~SettingsWindow() {
  // The page model goes before the list view: its selection must not reach a deleted form.
  disconnect(form->settingsList->selectionModel(), nullptr, this, nullptr);
  // Frees just the structure of widget pointers. The widgets are children of the dialog and are
  // destroyed later by the base class, after the members, pageModel among them.
  delete form;
  form = nullptr;
  // The store's reload, the name commit and the screen-sharing timer all capture this and use form
  // or config, so they are cut off before the object goes away.
  connections.DisconnectAll(false);
  nameCommitRunner.Cancel();
  screenShareRunner_.Cancel();
  config.reset();
}

void SettingsWindow::ShowRefused() {
  // The box runs its own event loop, so another refusal can arrive here while the first call is
  // still waiting for the user.
  if (showingRefusal) return;
  showingRefusal = true;
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setText(tr("Your change was not saved"));
  box.setInformativeText(tr("Only an administrator of this computer can change these settings."));
  box.setStandardButtons(QMessageBox::Ok);
  runMessageBox(box);
  showingRefusal = false;
}

void SettingsWindow::SetConnectServer(zarn::IConnectServer* connectServer,
                                      std::shared_ptr<zarn::ConnectConfig> store) {
  // The server is kept as a plain pointer and has to outlive its use by the slots. The store must
  // not be null, as it is dereferenced right below.
  server = connectServer;
  config = std::move(store);
  using zarn::SignalConnections;
  // May run on whichever thread changed the value, so it touches no widget and captures the shared
  // flag rather than this. Without it the proxy key could be lost, since the debounced handler
  // below ignores which key it is called for.
  connections.Add(config->ValueChanged.connect([flag = proxyKeyChanged_](const std::string& key) {
    if (IsProxyKey(key)) flag->store(true);
  }));
  // Merges a burst of changes into one refresh on the dialog's runner. Applying a proxy, for
  // instance, writes four values in a row.
  connections.Add(config->ValueChanged.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
      connections,
      [this](const std::string&) {
        // Reading and clearing in one step means that a proxy key changed after this point sets
        // the flag again and is picked up by the next reload. A change of some other key leaves a
        // half-finished proxy edit alone.
        if (proxyKeyChanged_->exchange(false)) LoadProxySettings();
        UpdateUI();
      },
      kReloadDebounce)));
  // The proxy members come first because UpdateUI fills the proxy fields from them, not from the
  // store.
  LoadProxySettings();
  UpdateUI();
}

QStandardItem* SettingsWindow::MakePageItem(const QString& text, QWidget* page) {
  auto* item = new QStandardItem(text);
  // The page travels as a void pointer and is cast back to QWidget* in
  // settingsList_currentChanged. It has to be stored from a QWidget* for that round trip to be
  // valid.
  item->setData(QVariant::fromValue(static_cast<void*>(page)), Qt::UserRole);
  return item;
}

// Asks the store at each call, so a lock that changes while the dialog is open takes effect.
// Callers need config to be set.
bool SettingsWindow::AllowChange() { return config->GetAllowChangeConfig(); }

// Rewrites the widgets from the store and the proxy members, and can be called at any time. The
// clicked and textEdited slots do not answer to these programmatic changes, but the
// currentIndexChanged ones do, so some slots run from within this method.
void SettingsWindow::UpdateUI() {
  if (!config) return;
  const bool allowChange = AllowChange();
  form->labelTeamManageSettings->setHidden(allowChange);

  // General: the computer name.
  const std::string cloudName = config->GetCloudComputerName();
  std::string name = config->GetComputerName();
  // A stored name equal to the default is shown as an empty field, where the placeholder displays
  // that same name. Emptying the field therefore looks the same as having the default.
  if (name == defaultComputerName) name.clear();
  // setText would move the cursor and drop the undo history even for equal text, so it is skipped
  // when nothing differs.
  if (form->computerNameLineEdit->text().toStdString() != name)
    form->computerNameLineEdit->setText(QString::fromStdString(name));
  // A name set in the cloud takes precedence: the field is locked and the hint about the dashboard
  // appears, even if changes are allowed.
  form->computerNameLineEdit->setEnabled(allowChange && cloudName.empty());
  form->computerNameChangeDashboard->setHidden(cloudName.empty());
  if (!form->computerNameLineEdit->isEnabled()) form->computerNameChangeDisclaimer->hide();

  // Diagnostics: the machine id.
  form->machineIdValue->setText(
      QString::fromStdString(config->GetServerAuthTokensEncoded().GetDeviceId()));

  // Advanced: RDP, VNC and Morva.
  const bool rtcEnabled = config->GetRTCEnabled();
  const bool localServer = config->GetRtcLocalServer();
  const bool audioChoice = config->GetRtcAllowChangePreferredAudioCaptureDeviceName();
  SetChecked(form->rdpGroup, config->GetRDPEnabled());
  form->rdpPortEdit->setText(QString::number(config->GetRDPPort()));
  form->rdpGroup->setEnabled(allowChange);
  SetChecked(form->vncGroup, config->GetVNCEnabled());
  form->vncPortEdit->setText(QString::number(config->GetVNCPort()));
  form->vncGroup->setEnabled(allowChange);
  SetChecked(form->rtcGroup, rtcEnabled);
  // A disabled group would disable everything inside it, so it stays enabled under the lock when
  // the audio device may be chosen. The controls inside then need their own check: with
  // allowChange false and audioChoice true, the local port and the local server box are still
  // disabled below.
  form->rtcGroup->setEnabled(allowChange || audioChoice);
  form->rtcLocalPortEdit->setText(QString::number(config->GetRtcLocalServerPort()));
  form->rtcLocalPortEdit->setEnabled(allowChange && localServer && rtcEnabled);
  form->rtcAudioDeviceComboxBox->setEnabled(audioChoice);
  SetChecked(form->rtcLocalCheckbox, localServer);
  // These two buttons only read the configuration, so they depend on the local server and not on
  // the lock.
  form->fingerprintButton->setEnabled(localServer);
  form->copyLaunchUrlButton->setEnabled(localServer);
  form->rtcLocalCheckbox->setEnabled(allowChange && rtcEnabled);

  // Network: the proxy edit in progress.
  form->proxyTypeCombo->setCurrentIndex(proxyType);
  form->proxyTypeCombo->setEnabled(allowChange);
  form->proxyAddressEdit->setText(proxyAddress);
  form->proxyUsernameEdit->setText(proxyUserName);
  form->proxyPasswordEdit->setText(proxyPassword);
  // The address and credentials can be edited for types 2 and 3 only. With type 0 or 1 the fields
  // keep their text but are disabled.
  const bool proxyEditable = allowChange && (proxyType == 2 || proxyType == 3);
  for (QLineEdit* edit : {form->proxyAddressEdit, form->proxyUsernameEdit, form->proxyPasswordEdit})
    edit->setEnabled(proxyEditable);
  form->proxyDefaultsButton->setEnabled(allowChange);

  // Updates and General check boxes and combo boxes.
  const int updateType = config->GetUpdateType();
  const int cloudEnvironment = config->GetCloudEnvironment();
  SetChecked(form->autoUpdateCheckbox, config->GetSilentUpdateInstall());
  form->autoUpdateCheckbox->setEnabled(allowChange);
  form->updateTypeCombo->setCurrentIndex(updateType);
  form->updateTypeCombo->setEnabled(allowChange);
  // The box is a second view of the update type and is ticked for type 1 alone; with type 2 or 3
  // it appears unticked.
  SetChecked(form->betaEnrollCheckbox, updateType == 1);
  form->betaEnrollCheckbox->setEnabled(allowChange);
  // When the index moves, the slot stores the value just read from the store, so the setting
  // itself stays the same.
  form->cloudEnvCombo->setCurrentIndex(cloudEnvironment);
  form->cloudEnvCombo->setEnabled(allowChange);
  SetChecked(form->autoStartCheckbox, config->GetAutoStart());
  form->autoStartCheckbox->setEnabled(allowChange);
  SetChecked(form->sendFeedbackCheckbox, config->GetSendFeedback());
  form->sendFeedbackCheckbox->setEnabled(allowChange);

  // Configuration.
  form->resetConfigButton->setEnabled(allowChange);
  form->cloneConfigButton->setEnabled(allowChange);

  // Audio output and USB redirection.
  form->rtcChangeOutputDeviceCheckbox->setEnabled(allowChange && rtcEnabled);
  SetChecked(form->rtcChangeOutputDeviceCheckbox, config->GetRtcChangeSystemOutputDevice());
  SetChecked(form->usbRedirectionCheckbox, config->GetUsbRedirEnabled());
  form->usbRedirectionCheckbox->setEnabled(allowChange && rtcEnabled);

  // Developer options: once shown, they stay.
  if (updateType == 2 || updateType == 3 || cloudEnvironment != 0 ||
      acceptScreenSharingUntil != zarn::TimeVal())
    developerOptionsUnlocked = true;
  form->developerOptions->setVisible(developerOptionsUnlocked);

  UpdateProxyButtons();
}

// Raises smaller text on the pages to the dialog's size while leaving larger headings and other
// font families as they are. With a base of 10 points, an 8 point label becomes 10 and a 12 point
// title stays at 12.
void SettingsWindow::NormalizeFonts() {
  const QFont base = font();
  // A font sized in pixels reports -1 points, which gives no base to compare with.
  if (!(base.pointSizeF() > 0)) return;
  form->settingsList->setFont(base);
  form->stackedWidget->setFont(base);
  for (QWidget* widget : form->stackedWidget->findChildren<QWidget*>()) {
    const QFont own = widget->font();
    if (own.family() == base.family() && own.pointSizeF() > 0 &&
        own.pointSizeF() <= base.pointSizeF()) {
      QFont resized = own;
      resized.setPointSizeF(base.pointSizeF());
      widget->setFont(resized);
    }
  }
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) { QDialog::keyPressEvent(event); }

void SettingsWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  NormalizeFonts();
}

bool SettingsWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  if (eventType == "windows_generic_MSG" && message) {
    const auto* msg = static_cast<const win32::MSG*>(message);
    // For mouse messages in the non-client area, wParam carries the hit-test code.
    if (IsTitleBarClosePress(msg->message, uint64_t(msg->wParam))) {
      close();
      *result = 0;
      // Reports the message as handled, so neither Qt nor the default window procedure processes
      // the press after the dialog has closed.
      return true;
    }
  }
  return QDialog::nativeEvent(eventType, message, result);
}

void SettingsWindow::settingsList_currentChanged(QModelIndex current, QModelIndex) {
  const QVariant data = current.data(Qt::UserRole);
  // With no current row the data is empty and the pointer null, and the page on display stays.
  void* page = data.value<void*>();
  if (page) form->stackedWidget->setCurrentWidget(static_cast<QWidget*>(page));
  form->computerNameLineEdit->clearFocus();
}

// --- General and Configuration ---

void SettingsWindow::on_computerNameLineEdit_textEdited(QString text) {
  form->computerNameChangeDisclaimer->show();
  // Each keystroke restarts the wait: edits at 0 s and 2 s lead to one commit at 5 s, with the
  // later text.
  nameCommitRunner.Cancel();
  nameCommitRunner.RunAsync([this, text] { CommitComputerName(text); }, kNameCommitDelay);
}

void SettingsWindow::CommitComputerName(const QString& text) {
  if (!config) return;
  // An emptied field removes the stored name instead of storing an empty one.
  if (text.isEmpty()) {
    config->ResetValue("ComputerName");
  } else {
    config->SetComputerName(text.toStdString());
  }
}

void SettingsWindow::on_computerNameLineEdit_returnPressed() {
  // Return just ends the editing; the name is still stored by the pending delayed commit.
  form->computerNameLineEdit->clearFocus();
}

// Like the other click slots, it writes the value and leaves the widgets to the refresh that
// follows the store's change signal.
void SettingsWindow::on_autoStartCheckbox_clicked(bool checked) { config->SetAutoStart(checked); }

void SettingsWindow::on_sendFeedbackCheckbox_clicked(bool checked) {
  config->SetSendFeedback(checked);
}

void SettingsWindow::on_configWizardButton_clicked() { LaunchConfigurationWizard(); }

void SettingsWindow::on_resetConfigButton_clicked() {
  QMessageBox box;
  box.setText(Tr("Are you sure you want to reset Zarn Rezuziv Irizora's settings?"));
  box.setInformativeText(
      Tr("WARNING: You will not be able to remotely access your computer until "
         "you reconfigure Zarn Rezuziv Irizora."));
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  // The reset is carried out by the server, so a Yes without one does nothing. No is the default
  // button, so pressing Enter at once does not reset.
  if (runMessageBox(box) == box.button(QMessageBox::Yes) && server) server->ResetAllSettings();
}

void SettingsWindow::on_cloneConfigButton_clicked() {
  QMessageBox box;
  box.setText(Tr("Are you sure you want to prepare Zarn Rezuziv Irizora's settings for cloning?"));
  box.setInformativeText(
      Tr("Use this option only if you're creating a clone image of this computer and planning to "
         "restore the image on multiple machines. If you click YES, Zarn Rezuziv Irizora will "
         "assume it's starting on a brand new computer the next time the image (or this "
         "computer) boots up"));
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  if (runMessageBox(box) != box.button(QMessageBox::Yes)) return;
  // Just records the request for the next run; nothing about this computer's identity is changed
  // here.
  config->SetDoCloneSetupOnNextRun(true);
  QMessageBox done;
  done.setText(QString::fromLatin1("Zarn Rezuziv Irizora is now ready for cloning"));
  done.setInformativeText(QString::fromLatin1(
      "The next time this image or this computer restarts, it will show up as a new computer"));
  done.setStandardButtons(QMessageBox::Ok);
  runMessageBox(done);
}

// --- Advanced ---

void SettingsWindow::CommitPort(QLineEdit* edit, bool (zarn::ConnectConfig::*set)(int32_t)) {
  if (!config) return;
  bool ok = false;
  const int port = edit->text().toInt(&ok, 10);
  // Checked here as well as in the validator: an empty text fails the conversion, and 70000
  // converts but lies out of range. In both cases the stored port stays.
  if (!ok || port < kMinPort || port > kMaxPort) return;
  ((*config).*set)(port);
}

// Ports are stored when their field is left (CommitPort), never a half-typed one.
void SettingsWindow::on_rdpPortEdit_textEdited(QString) {}
void SettingsWindow::on_vncPortEdit_textEdited(QString) {}
void SettingsWindow::on_rtcLocalPortEdit_textEdited(QString) {}

void SettingsWindow::on_rdpGroup_clicked(bool checked) { config->SetRDPEnabled(checked); }

void SettingsWindow::on_vncGroup_clicked(bool checked) { config->SetVNCEnabled(checked); }

void SettingsWindow::on_rtcGroup_clicked(bool checked) {
  if (AllowChange()) {
    config->SetRTCEnabled(checked);
  } else {
    // Enabled under the lock only for the audio device choice: the click is undone.
    form->rtcGroup->setChecked(config->GetRTCEnabled());
  }
}

void SettingsWindow::on_rtcLocalCheckbox_clicked(bool checked) {
  config->SetRtcLocalServer(checked);
  // Gives an immediate response, ahead of the debounced refresh that sets the same two buttons.
  form->fingerprintButton->setEnabled(checked);
  form->copyLaunchUrlButton->setEnabled(checked);
}

void SettingsWindow::on_rtcAudioDeviceComboxBox_currentIndexChanged(int index) {
  if (config)
    config->SetRtcPreferredAudioCaptureDeviceName(
        form->rtcAudioDeviceComboxBox->itemText(index).toStdString());
}

void SettingsWindow::on_rtcChangeOutputDeviceCheckbox_clicked(bool checked) {
  config->SetRtcChangeSystemOutputDevice(checked);
}

void SettingsWindow::on_usbRedirectionCheckbox_clicked(bool checked) {
  // Only the switch changes: the redirection options stored beside it stay as they are.
  config->SetUsbRedirEnabled(checked);
}

std::string SettingsWindow::HostFingerprint() {
  // Derived from the stored certificate at each call, so it follows a replaced certificate. The
  // launch URL is built from the same one.
  return HostCertificateFingerprint(config->GetServerSelfSignedCertDer());
}

void SettingsWindow::on_fingerprintButton_clicked() {
  QMessageBox box;
  QPushButton* ok = box.addButton(Tr("OK"), QMessageBox::AcceptRole);
  QPushButton* learnMore = box.addButton(Tr("Learn More"), QMessageBox::ActionRole);
  box.setDefaultButton(ok);
  box.setWindowTitle(Tr("Host Fingerprint"));
  box.setText(Tr("Users connecting manually to this host will need to verify the following "
                 "fingerprint to confirm its identity.<br><br>Fingerprint:<br><b>%1</b><br><br>"
                 "When a user connects for the first time or if this fingerprint changes, Zarn "
                 "Desktop will prompt them to verify it before continuing.")
                  .arg(QString::fromStdString(HostFingerprint())));
  // The text carries <br> and <b> tags, which have to be rendered.
  box.setTextFormat(Qt::RichText);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.setMinimumWidth(600);
  if (runMessageBox(box) == learnMore) openUrl(QUrl(WebPage("/redir/cloudlessverify")));
}

void SettingsWindow::on_copyLaunchUrlButton_clicked() {
  std::string host = zarn::GetComputerNetBiosName();
  // Stands in for the name in the copied URL, for the user to replace before sharing it.
  if (host.empty()) host = "HOSTNAME";
  const auto url = BuildConnectionUrl(host, uint16_t(config->GetRtcLocalServerPort()),
                                      config->GetServerSelfSignedCertDer());
  // Without a URL the clipboard keeps its content and no confirmation appears.
  if (!url) return;
  QGuiApplication::clipboard()->setText(QString::fromStdString(*url));
  QMessageBox box;
  box.setWindowTitle(Tr("Launch URL Copied"));
  box.setText(Tr("Launch URL copied to clipboard."));
  box.setInformativeText(
      Tr("Paste it into a message to share with users who need to connect. If the host is "
         "reachable under a different name or IP address, edit the URL before sharing."));
  box.addButton(Tr("OK"), QMessageBox::AcceptRole);
  runMessageBox(box);
}

// --- Network ---

void SettingsWindow::LoadProxySettings() {
  // Overwrites the edit in progress with the stored values, so whatever was typed and not applied
  // is lost. Called on binding, on Reset and after a proxy key has changed in the store.
  proxyAddress = QString::fromStdString(config->GetProxyAddress());
  proxyUserName = QString::fromStdString(config->GetProxyUserName());
  proxyPassword = QString::fromStdString(config->GetProxyPassword());
  proxyType = config->GetProxyType();
}

void SettingsWindow::UpdateProxyButtons() {
  if (!config) return;
  // Compared with the store rather than tracked by a flag, so typing a value and then restoring it
  // disables Apply and Reset again.
  const bool changed = proxyAddress.toStdString() != config->GetProxyAddress() ||
                       proxyUserName.toStdString() != config->GetProxyUserName() ||
                       proxyPassword.toStdString() != config->GetProxyPassword() ||
                       proxyType != config->GetProxyType();
  bool valid = true;
  // Types 0 and 1 need no address. Otherwise both a host and a port are required: "Proxy:8080"
  // passes, while an address without a port leaves port at 0 and fails. Lower-casing lets "HTTP:"
  // be caught like "http:", and serves this check alone; Apply stores the address as typed,
  // trimmed.
  if (proxyType != 0 && proxyType != 1) {
    std::string host;
    uint16_t port = 0;
    zarn::SplitHostPort(proxyAddress.trimmed().toLower().toStdString(), host, port);
    valid = !host.empty() && port != 0 && host.find('/') == std::string::npos &&
            host.find("http:") == std::string::npos;
  }
  form->proxyAddressErrorLabel->setVisible(!valid);
  form->proxyApplyButton->setEnabled(changed && valid);
  form->proxyResetButton->setEnabled(changed);
}

void SettingsWindow::on_proxyTypeCombo_currentIndexChanged(int index) {
  // A stored type the combo does not list leaves it without a current item: not a choice.
  if (index < 0) return;
  proxyType = index;
  UpdateProxyButtons();
  // The new type decides whether the address and credential fields can be edited.
  UpdateUI();
}

void SettingsWindow::on_proxyAddressEdit_textEdited(QString text) {
  // The member is what UpdateUI writes back into the field, so without this copy the next refresh
  // would wipe the typed text.
  proxyAddress = text;
  UpdateProxyButtons();
}

void SettingsWindow::on_proxyUsernameEdit_textEdited(QString text) {
  proxyUserName = text;
  UpdateProxyButtons();
}

void SettingsWindow::on_proxyPasswordEdit_textEdited(QString text) {
  proxyPassword = text;
  UpdateProxyButtons();
}

void SettingsWindow::on_proxyApplyButton_clicked() {
  config->SetProxyAddress(proxyAddress.trimmed().toStdString());
  config->SetProxyUserName(proxyUserName.toStdString());
  config->SetProxyPassword(proxyPassword.toStdString());
  config->SetProxyType(proxyType);
  // Reconnecting comes after all four values are stored, so the new connection does not start with
  // a mix of old and new settings.
  server->Disconnect();
  server->Connect();
}

void SettingsWindow::on_proxyResetButton_clicked() {
  LoadProxySettings();
  UpdateUI();
}

void SettingsWindow::on_proxyDefaultsButton_clicked() {
  // Writes to the store alone; the fields follow through the reload that a changed proxy key
  // triggers.
  config->SetProxyType(0);
  config->SetProxyAddress("");
  config->SetProxyPassword("");
  config->SetProxyUserName("");
  server->Disconnect();
  server->Connect();
}

// --- Diagnostics, Updates, Uninstall ---

void SettingsWindow::localHostInfoAvailable(QHostInfo host) {
  form->hostNameValueLabel->setText(QHostInfo::localHostName());
  QStringList addresses;
  // IPv4 addresses are listed, others skipped. A failed lookup has no addresses and leaves the
  // label empty, while the host name above does not depend on the result.
  for (const QHostAddress& address : host.addresses())
    if (address.protocol() == QAbstractSocket::IPv4Protocol) addresses << address.toString();
  form->ipValueLabel->setText(addresses.join(QString::fromLatin1(", ")));
}

void SettingsWindow::on_logsButton_clicked() {
  // The archive can be made before a store is bound; the device id is then empty.
  const std::string deviceId = config ? config->GetServerAuthTokensEncoded().GetDeviceId() : "";
  std::string path;
  if (!zarn::CreateDiagnosticArchive(deviceId, path)) {
    QMessageBox box;
    box.setText(Tr("There was an error generating diagnostic messages"));
    runMessageBox(box);
    return;
  }
  QFileInfo info(QString::fromStdString(path));
  // If the path is a folder, that folder is opened; if it is a file, the folder containing it.
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  zarn::RunProcess("explorer.exe", {QDir::toNativeSeparators(folder).toStdString()}, false);
}

void SettingsWindow::on_checkMacPermissionsButton_clicked() {}

void SettingsWindow::on_uninstallButton_clicked() {}

void SettingsWindow::on_autoUpdateCheckbox_clicked(bool checked) {
  config->SetSilentUpdateInstall(checked);
}

void SettingsWindow::on_betaEnrollCheckbox_clicked(bool checked) {
  config->SetUpdateType(checked ? 1 : 0);
}

void SettingsWindow::on_cloudEnvCombo_currentIndexChanged(int index) {
  // A stored environment the combo does not list clears its current item: nothing to store.
  if (config && index >= 0) config->SetCloudEnvironment(index);
}

void SettingsWindow::on_acceptScreenSharingRequestsCheckbox_clicked(bool checked) {
  // Stops the timer of an earlier window, which would otherwise end the new one too soon. Ticked
  // at noon, unticked and ticked again at 13:00, the window lasts until 16:00.
  screenShareRunner_.Cancel();
  if (!checked) {
    acceptScreenSharingUntil = zarn::TimeVal();
    return;
  }
  acceptScreenSharingUntil = zarn::TimeVal::Now() + kScreenSharingWindow;
  // The box shows whether requests are still accepted: it unticks when the window closes.
  screenShareRunner_.RunAsync(
      [this] {
        acceptScreenSharingUntil = zarn::TimeVal();
        // setChecked does not emit clicked, so this slot is not entered again.
        form->acceptScreenSharingRequestsCheckbox->setChecked(false);
      },
      kScreenSharingWindow);
}

void SettingsWindow::on_updateCheckButton_clicked() {
  const Qt::KeyboardModifiers both = Qt::ShiftModifier | Qt::AltModifier;
  // Both keys have to be held: Shift alone leaves one of the two bits unset, and the ordinary
  // update check runs.
  if ((keyboardModifiers() & both) == both) {
    developerOptionsUnlocked = true;
    UpdateUI();
    // UpdateUI returns early while no store is bound, so the options are shown here as well.
    form->developerOptions->setVisible(true);
    return;
  }
  zarn::UpdateChecker(logger).ManualUpdateCheckWithUI();
}

void SettingsWindow::on_whatsNewButton_clicked() { openUrl(QUrl(WebPage("/redir/whatsnew"))); }
