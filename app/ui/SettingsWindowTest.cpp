/*
 * Drives the settings dialog through its own widgets and checks where each action ends up: the
 * config store, the recorded server calls, the simulated process launches, the clipboard or the
 * captured message boxes. A typical test seeds the store, binds the dialog, sends key events or
 * clicks, moves the manual clock, then reads both the store and the form. Values stored before
 * binding are there at the first load, while later ones reach the widgets through a delayed
 * reload, so a test has to advance the clock before it looks at them. The fixture's hooks stand in
 * for modal boxes, URL opening and the keyboard state, which lets the tests run without a user.
 */
#include "SettingsWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QHostAddress>
#include <QHostInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "Ui_SettingsWindow.h"
#include "testing/Screenshot.h"
#include "testing/TextsFit.h"
#include "win32/Messages.h"
#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/Base64.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/testing/FakeConnectServer.h"
#include "zarn/net/CertificateHolder.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/net/core/Url.h"

namespace {

using zarn::TimeVal;

// Sets an environment variable for the life of a scope and puts the earlier state back at the end.
// Two guards on the same name nest correctly, because locals are destroyed in reverse order: the
// inner one restores the outer one's value, and the outer one restores the original.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // no longer be valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist, which is different from existing with an
    // empty value, so it is removed instead of being set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The dialog on a manual clock, bound to an in-memory store and a recording connect server.
// Message boxes are answered by `answer` and recorded as "<text>|<informative text>".
class SettingsWindowTest : public ::testing::Test {
 protected:
  // Installs the hooks in the constructor body, when the members they use through `this` already
  // exist. They read answer_, answerButton_ and modifiers_ at the time of the call, so a test can
  // change these between two clicks.
  SettingsWindowTest() {
    window_.runMessageBox = [this](QMessageBox& box) -> QAbstractButton* {
      boxes_.push_back(box.text() + "|" + box.informativeText());
      titles_.push_back(box.windowTitle());
      // A button matches by its text or by its standard id. The NoButton check is needed because
      // standardButton() returns NoButton for custom buttons; without it, an unset answerButton_
      // would match the first custom button found.
      for (QAbstractButton* button : box.buttons())
        if (button->text() == answer_ ||
            (answerButton_ != QMessageBox::NoButton && box.standardButton(button) == answerButton_))
          return button;
      // Reached when no button fits the chosen answer. The box has already been recorded by then,
      // so a test can still check its text and title.
      return nullptr;
    };
    window_.openUrl = [this](const QUrl& url) { opened_.push_back(url.toString()); };
    window_.keyboardModifiers = [this] { return modifiers_; };
  }

  // Kept apart from the constructor so that a test can fill config_ first and check what the
  // dialog shows on its initial load.
  void Bind() { window_.SetConnectServer(&server_, config_); }
  const Ui::SettingsWindow& ui() { return window_.Form(); }

  // Lets the debounced reload run.
  size_t Settle() { return runner_.AdvanceMs(25); }

  // Sends one key press per character with key code 0, so the line edit takes the character from
  // the event's text. Unlike setText(), this goes through the widget's input handling and counts
  // as an edit by the user.
  static void Type(QWidget* widget, const QString& text) {
    for (QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(widget, &press);
    }
  }
  // For keys that act by their code, such as Return and Backspace, which need no text.
  static void Key(QWidget* widget, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
  }
  // Replaces a line edit's text as a user does: select all, then type.
  static void Retype(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    // With an empty string Type() would send nothing and leave the selected text in place, so
    // Backspace deletes the selection instead.
    if (text.isEmpty()) {
      Key(edit, Qt::Key_Backspace);
    } else {
      Type(edit, text);
    }
  }
  // Moves the list's current index and leaves it to the dialog to switch the stacked widget, so
  // the link between list and pages is exercised too.
  void ShowPage(int row) {
    ui().settingsList->setCurrentIndex(ui().settingsList->model()->index(row, 0));
  }

  // The order of these members matters. runner_ is built on clock_, and server_ and window_ hold
  // on to runner_, so each is constructed after the objects it depends on and destroyed before
  // them.
  win32::sim::ScopedSimRoot sim_;
  // Starts away from zero, so that Now() cannot be mistaken for an empty TimeVal(), which the
  // screen sharing test reads as "not accepting".
  zarn::test::ManualClock clock_{TimeVal(5000, 0)};
  zarn::test::ManualRunner runner_{clock_};
  std::shared_ptr<zarn::test::InMemoryConnectConfig> config_ =
      std::make_shared<zarn::test::InMemoryConnectConfig>();
  zarn::test::FakeConnectServer server_{&runner_};
  zarn::LogComponentPtr log_ = zarn::Logger::Instance()->CreateComponent("test", {});
  SettingsWindow window_{log_, nullptr, &runner_};
  std::vector<QString> boxes_;
  std::vector<QString> titles_;
  std::vector<QString> opened_;
  // Picks a button by its visible text, for boxes with custom buttons such as "Learn More";
  // answerButton_ picks one by standard id. A test sets one of them before the click that opens
  // the box.
  QString answer_;
  QMessageBox::StandardButton answerButton_ = QMessageBox::NoButton;
  Qt::KeyboardModifiers modifiers_ = Qt::NoModifier;
};

TEST_F(SettingsWindowTest, FrameListsSixPagesAndOpensOnGeneral) {
  Bind();
  EXPECT_EQ(window_.windowTitle(), "Settings");
  EXPECT_EQ(window_.size(), QSize(560, 500));
  // Minimum and maximum share the width 560, so only the height can vary, from 400 to 500.
  EXPECT_EQ(window_.minimumSize(), QSize(560, 400));
  EXPECT_EQ(window_.maximumSize(), QSize(560, 500));
  EXPECT_TRUE(window_.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  // The 37 slots the form binds by name, and the two bound by hand.
  const QMetaObject* meta = window_.metaObject();
  // methodOffset() is the number of inherited methods, so the difference counts just the signals,
  // slots and invokable methods that SettingsWindow declares itself. Adding or removing one
  // changes this number.
  EXPECT_EQ(meta->methodCount() - meta->methodOffset(), 37);

  QStringList rows;
  for (int row = 0; row < ui().settingsList->model()->rowCount(); ++row)
    rows << ui().settingsList->model()->index(row, 0).data().toString();
  EXPECT_EQ(rows, QStringList({"General", "Network", "Advanced", "Diagnostics", "Updates",
                               "Configuration"}));
  EXPECT_EQ(ui().settingsList->currentIndex().row(), 0);
  EXPECT_EQ(ui().stackedWidget->currentWidget(), ui().generalSettings);
  // List rows and stack indexes are not the same thing. Row 5 has to show configSettings, although
  // index 5 of the stack holds uninstallSettings, so the row cannot be passed straight to the
  // stack.
  ShowPage(5);
  EXPECT_EQ(ui().stackedWidget->currentWidget(), ui().configSettings);
  EXPECT_EQ(ui().stackedWidget->indexOf(ui().uninstallSettings), 5);
  // isHidden() reports whether the widget itself was hidden, and so works here although the window
  // is never shown. isVisible() would be false for every widget in it.
  EXPECT_TRUE(ui().labelTeamManageSettings->isHidden());
  EXPECT_TRUE(ui().proxyAddressErrorLabel->isHidden());
  EXPECT_TRUE(ui().developerOptions->isHidden());
  // Small texts take the dialog's 10 points; the headings keep their 16.
  EXPECT_EQ(ui().autoStartCheckbox->font().pointSize(), 10);
  EXPECT_EQ(ui().generalLabel->font().pointSize(), 16);
}

TEST_F(SettingsWindowTest, ScreenshotsOfTheSixPagesAndTheLockedGeneralPage) {
  config_->SetComputerName("studio-7");
  config_->SetRTCEnabled(true);
  config_->SetRtcLocalServer(true);
  config_->SetRDPEnabled(true);
  config_->SetProxyType(2);
  config_->SetProxyAddress("proxy.example:8080");
  Bind();
  // The values that come from the machine the test runs on.
  for (QLabel* value :
       {ui().hostNameValueLabel, ui().ipValueLabel, ui().userValueLabel, ui().versionValueLabel})
    value->setText("...");
  // Pairs a list row with the name its screenshot is compared under. The rows follow the order of
  // the settings list, so a new page in the middle shifts the numbers after it.
  const struct {
    int row;
    const char* name;
  } pages[] = {{0, "settings_general"},     {1, "settings_network"}, {2, "settings_advanced"},
               {3, "settings_diagnostics"}, {4, "settings_updates"}, {5, "settings_configuration"}};
  for (const auto& page : pages) {
    ShowPage(page.row);
    EXPECT_TRUE(zarn::test::GrabAndCompare(&window_, page.name));
  }

  // Copies the key's own entry and changes just the boolean, then stores it under that key. This
  // is how the tests here switch on the policy lock.
  zarn::ConfigEntry locked = zarn::keys::AllowChangeConfig();
  locked.boolValue = false;
  config_->SetValue(locked, zarn::keys::AllowChangeConfig());
  // The dialog is already bound, so the lock reaches the widgets only with the delayed reload.
  // Without this step the label would still be hidden.
  Settle();
  ShowPage(0);
  EXPECT_FALSE(ui().labelTeamManageSettings->isHidden());
  EXPECT_TRUE(zarn::test::GrabAndCompare(&window_, "settings_general_locked"));
}

// Every page with everything it can show (the developer options, the disclaimer, the policy's
// label), at the dots per inch the test runs with (the suite runs this again at 100, 120 and
// 144).
TEST_F(SettingsWindowTest, TextsFitOnEveryPage) {
  config_->SetRTCEnabled(true);
  config_->SetRtcLocalServer(true);
  config_->SetRDPEnabled(true);
  config_->SetVNCEnabled(true);
  config_->SetUpdateType(3);
  // A cloud-assigned name shows the dashboard label and hides the disclaimer, which is why the
  // disclaimer is shown by hand further down: both texts have to be measured.
  config_->SetCloudComputerName("studio-7");
  zarn::ConfigEntry locked = zarn::keys::AllowChangeConfig();
  locked.boolValue = false;
  config_->SetValue(locked, zarn::keys::AllowChangeConfig());
  Bind();
  window_.show();
  ui().computerNameChangeDisclaimer->show();
  ui().proxyAddressErrorLabel->show();
  // Long sample values replace those of the machine, so the result does not depend on where the
  // test runs and the labels have to hold a wide text.
  ui().hostNameValueLabel->setText("desk-7.example.internal");
  ui().ipValueLabel->setText("192.168.100.200, 10.20.30.40");
  for (int row = 0; row < ui().settingsList->model()->rowCount(); ++row) {
    ShowPage(row);
    // Comparing the joined list with an empty string, instead of checking a count, makes a failure
    // print the texts that were cut.
    EXPECT_EQ(zarn::test::CutTexts(&window_).join("\n").toStdString(), "") << "page " << row;
  }
}

TEST_F(SettingsWindowTest, PolicyLockDisablesWhatTheAdministratorManages) {
  config_->SetRTCEnabled(true);
  config_->SetRtcLocalServer(true);
  zarn::ConfigEntry locked = zarn::keys::AllowChangeConfig();
  locked.boolValue = false;
  config_->SetValue(locked, zarn::keys::AllowChangeConfig());
  Bind();

  // The element type is spelled out because the widgets are of different classes, and a braced
  // list of mixed pointer types gives the compiler no common type to deduce.
  for (QWidget* widget : std::initializer_list<QWidget*>{
           ui().computerNameLineEdit, ui().autoStartCheckbox, ui().sendFeedbackCheckbox,
           ui().resetConfigButton, ui().cloneConfigButton, ui().rdpGroup, ui().vncGroup,
           ui().rtcLocalCheckbox, ui().rtcLocalPortEdit, ui().usbRedirectionCheckbox,
           ui().proxyTypeCombo, ui().proxyDefaultsButton, ui().autoUpdateCheckbox,
           ui().betaEnrollCheckbox, ui().updateTypeCombo, ui().cloudEnvCombo})
    EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
  // Usable under the lock: the buttons that only show or start something.
  for (QWidget* widget : std::initializer_list<QWidget*>{
           ui().logsButton, ui().updateCheckButton, ui().whatsNewButton, ui().configWizardButton,
           ui().fingerprintButton, ui().copyLaunchUrlButton, ui().settingsList})
    EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();

  // The Morva group stays enabled for the audio device choice, but its switch snaps back.
  ASSERT_TRUE(ui().rtcGroup->isEnabled());
  // setChecked() changes the box but does not emit clicked(), so the signal is sent by hand to
  // imitate a user's click. By the time the handler runs, the box is already off, and it has to
  // switch it back on.
  ui().rtcGroup->setChecked(false);
  Q_EMIT ui().rtcGroup->clicked(false);
  EXPECT_TRUE(ui().rtcGroup->isChecked());
  EXPECT_TRUE(config_->GetRTCEnabled());

  // A channel picked in the combo is not stored under the lock.
  Q_EMIT ui().updateTypeCombo->activated(2);
  // Emitting activated(2) runs the handler without moving the combo's own index. The stored
  // channel must stay at its default 0.
  EXPECT_EQ(config_->GetUpdateType(), 0);
}

TEST_F(SettingsWindowTest, TenChangesWithin25MsReloadOnceAndNothingAfterTheDialogIsGone) {
  Bind();
  // The writes fall at 0, 2, ... 18 ms and the loop ends at 20 ms, so the reload is still due and
  // the old port is shown.
  for (int i = 0; i < 10; ++i) {
    config_->SetRDPPort(4000 + i);
    runner_.AdvanceMs(2);
  }
  EXPECT_EQ(ui().rdpPortEdit->text(), "3389");
  // Five more milliseconds reach 25 ms after the first write, and the single reload runs. Later
  // writes therefore do not restart the delay: counted from the last one at 18 ms, it would end at
  // 43 ms. The reload reads the store when it runs, so it shows the last port, 4009.
  EXPECT_EQ(runner_.AdvanceMs(5), 1u);
  EXPECT_EQ(ui().rdpPortEdit->text(), "4009");
  EXPECT_FALSE(runner_.HasPending());

  // A second dialog on the same store and runner is destroyed while the change to the VNC port is
  // still waiting for its reload. Advancing the clock afterwards must not call into the destroyed
  // dialog or leave a task behind.
  auto gone = std::make_unique<SettingsWindow>(log_, nullptr, &runner_);
  gone->SetConnectServer(&server_, config_);
  config_->SetVNCPort(5901);
  gone.reset();
  Settle();
  EXPECT_FALSE(runner_.HasPending());
}

TEST_F(SettingsWindowTest, ComputerNameIsCommittedThreeSecondsAfterTheLastEdit) {
  Bind();
  QLineEdit* edit = ui().computerNameLineEdit;
  Type(edit, "desk");
  EXPECT_FALSE(ui().computerNameChangeDisclaimer->isHidden());
  runner_.AdvanceMs(2000);
  // Typing at 2000 ms restarts the three seconds, so the commit is due at 5000 ms. The clock
  // stands at 4999 ms after the next advance, and the last millisecond triggers the write.
  Type(edit, "-2");
  // Enter takes the focus away but commits nothing early.
  Key(edit, Qt::Key_Return);
  runner_.AdvanceMs(2999);
  EXPECT_EQ(config_->GetComputerName(), "");
  runner_.AdvanceMs(1);
  EXPECT_EQ(config_->GetComputerName(), "desk-2");
  // A single write shows that the intermediate text "desk" was not stored on the way.
  EXPECT_EQ(config_->Writes(), 1);

  // Clearing the field resets the key, and the default shows as placeholder.
  Retype(edit, "");
  runner_.AdvanceMs(3000);
  // Looks for the key itself, because a getter that returns "" could not tell a removed key from a
  // stored empty name.
  EXPECT_EQ(config_->Stored().count("ComputerName"), 0u);
  Settle();
  EXPECT_EQ(edit->text(), "");
  EXPECT_EQ(edit->placeholderText().toStdString(), window_.DefaultComputerName());

  // The proposed default name typed in is stored, and then shown as the placeholder.
  Type(edit, QString::fromStdString(window_.DefaultComputerName()));
  runner_.AdvanceMs(3000);
  EXPECT_EQ(config_->GetComputerName(), window_.DefaultComputerName());
  Settle();
  // A stored name equal to the default leaves the field empty, so it looks the same as no stored
  // name, even though the key is present.
  EXPECT_EQ(edit->text(), "");

  // A cloud-assigned name cannot be edited here.
  config_->SetCloudComputerName("from-team");
  Settle();
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(ui().computerNameChangeDashboard->isHidden());
  EXPECT_TRUE(ui().computerNameChangeDisclaimer->isHidden());
}

TEST_F(SettingsWindowTest, DefaultComputerNameDropsLocal) {
  // Checks for ".local" anywhere in the name, not just at its end.
  const std::string name = GetDefaultComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find(".local"), std::string::npos);
}

TEST_F(SettingsWindowTest, ResetAndCloneAskFirst) {
  Bind();
  answerButton_ = QMessageBox::No;
  ui().resetConfigButton->click();
  ui().cloneConfigButton->click();
  // Answering No must leave both paths untouched: no server call and no clone flag.
  EXPECT_TRUE(server_.calls.empty());
  EXPECT_FALSE(config_->GetDoCloneSetupOnNextRun());
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_TRUE(boxes_[0].startsWith(
      "Are you sure you want to reset Zarn Rezuziv Irizora's settings?|WARNING: You will not be "
      "able to remotely access your computer"));
  EXPECT_TRUE(boxes_[1].startsWith(
      "Are you sure you want to prepare Zarn Rezuziv Irizora's settings for cloning?|"));

  answerButton_ = QMessageBox::Yes;
  ui().resetConfigButton->click();
  EXPECT_EQ(server_.calls, std::vector<std::string>{"ResetAllSettings"});
  ui().cloneConfigButton->click();
  EXPECT_TRUE(config_->GetDoCloneSetupOnNextRun());
  // Two boxes came from the refused attempts, one from the confirmed reset and two from the
  // confirmed clone: its question at index 3 and the closing notice at index 4.
  ASSERT_EQ(boxes_.size(), 5u);
  EXPECT_EQ(boxes_[4],
            "Zarn Rezuziv Irizora is now ready for cloning|The next time this image or this "
            "computer restarts, it will show up as a new computer");
}

TEST_F(SettingsWindowTest, WizardGoesThroughTheShellAndAFailureIsOnlyLogged) {
  Bind();
  // The capture has to exist before the click, or the log line would be missed.
  zarn::test::ScopedLogCapture capture;
  ui().configWizardButton->click();
  EXPECT_TRUE(capture->Contains("ShellExec failed: 2", "unknown"));

  // Present: started through the shell with a native path, once per click.
  std::vector<std::vector<std::string>> runs;
  win32::sim::SetSystemProgram("configurationwizard.exe",
                               [&](const std::vector<std::string>& arguments) -> win32::DWORD {
                                 runs.push_back(arguments);
                                 return 0;
                               });
  // Counted after the failed attempt, so that the comparison below covers just the two clicks that
  // follow.
  const size_t before = win32::sim::LaunchedProcesses().size();
  ui().configWizardButton->click();
  ui().configWizardButton->click();
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), before + 2);
  const auto& launch = launches.back();
  EXPECT_EQ(launch.api, "ShellExecuteExW");
  // No forward slash may remain in the command line, so the path has to be converted to
  // backslashes first. The next check includes the closing quote, which shows that the path is
  // quoted and may contain spaces.
  EXPECT_EQ(launch.commandLine.find('/'), std::string::npos) << launch.commandLine;
  EXPECT_NE(launch.commandLine.find("\\configurationwizard.exe\""), std::string::npos);
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(SettingsWindowTest, AdvancedPortsStoreOnlyWholePortsWhenEditingFinishes) {
  // The groups and the local server are switched on before binding because a disabled line edit
  // ignores key events, and the typing below would have no effect.
  config_->SetRTCEnabled(true);
  config_->SetRtcLocalServer(true);
  config_->SetRDPEnabled(true);
  config_->SetVNCEnabled(true);
  Bind();
  // Holds a field and a pointer to the getter of its setting, so one loop covers all three ports.
  struct Case {
    QLineEdit* edit;
    int32_t (zarn::ConnectConfig::*get)();
  };
  for (const Case& c : {Case{ui().rdpPortEdit, &zarn::ConnectConfig::GetRDPPort},
                        Case{ui().vncPortEdit, &zarn::ConnectConfig::GetVNCPort},
                        Case{ui().rtcLocalPortEdit, &zarn::ConnectConfig::GetRtcLocalServerPort}}) {
    SCOPED_TRACE(c.edit->objectName().toStdString());
    // The shared pointer is dereferenced first because it has no ->* operator for calling through
    // a member pointer.
    const int32_t before = ((*config_).*c.get)();
    // Emptied, or half-typed: nothing is stored while typing or on leaving.
    Retype(c.edit, "");
    Key(c.edit, Qt::Key_Return);
    EXPECT_EQ(((*config_).*c.get)(), before);
    // Above 65535: never a whole port, so leaving the field stores nothing.
    Type(c.edit, "70000");
    Key(c.edit, Qt::Key_Return);
    EXPECT_EQ(((*config_).*c.get)(), before);
    // The rejected text is still in the field, so Backspace turns "70000" into "7000". That is a
    // valid port, yet it is stored only when Return ends the editing.
    Key(c.edit, Qt::Key_Backspace);
    EXPECT_EQ(((*config_).*c.get)(), before);
    Key(c.edit, Qt::Key_Return);
    EXPECT_EQ(((*config_).*c.get)(), 7000);
    // Zero is a complete number but not a usable port, so the 7000 stored before has to remain.
    Retype(c.edit, "0");
    Key(c.edit, Qt::Key_Return);
    EXPECT_EQ(((*config_).*c.get)(), 7000);
  }
}

TEST_F(SettingsWindowTest, AdvancedSwitchesFollowMorvaAndUsbKeepsItsOptions) {
  Bind();
  // Morva off: its options are disabled even though changes are allowed.
  EXPECT_FALSE(ui().rtcLocalCheckbox->isEnabled());
  EXPECT_FALSE(ui().usbRedirectionCheckbox->isEnabled());
  ui().rtcGroup->setChecked(true);
  Q_EMIT ui().rtcGroup->clicked(true);
  Settle();
  EXPECT_TRUE(config_->GetRTCEnabled());
  EXPECT_TRUE(ui().rtcLocalCheckbox->isEnabled());
  // Turning the group on is not enough for these two: the port field and the fingerprint button
  // also need the local server box.
  EXPECT_FALSE(ui().rtcLocalPortEdit->isEnabled());
  EXPECT_FALSE(ui().fingerprintButton->isEnabled());
  ui().rtcLocalCheckbox->click();
  // Checked before the clock moves, so the click itself must enable the button without waiting for
  // the reload.
  EXPECT_TRUE(ui().fingerprintButton->isEnabled());
  Settle();
  EXPECT_TRUE(config_->GetRtcLocalServer());
  EXPECT_TRUE(ui().rtcLocalPortEdit->isEnabled());

  zarn::connect::ConnectDeviceConfig_USBConfig stored;
  // Two options differ from their defaults so that a handler building a fresh config would be
  // caught. The click may change only the main switch: hid and gamepad stay off, and fido, which
  // was not set here, still reads true.
  stored.set_hid(false);
  stored.set_gamepad(false);
  config_->SetUsbRedirConfig(stored);
  Settle();
  ASSERT_TRUE(ui().usbRedirectionCheckbox->isEnabled());
  ui().usbRedirectionCheckbox->click();
  auto usb = config_->GetUsbRedirConfig();
  ASSERT_TRUE(usb);
  EXPECT_TRUE(usb->usb_redirect_enabled());
  EXPECT_FALSE(usb->hid());
  EXPECT_FALSE(usb->gamepad());
  EXPECT_TRUE(usb->fido());

  ui().rdpGroup->setChecked(true);
  Q_EMIT ui().rdpGroup->clicked(true);
  ui().vncGroup->setChecked(true);
  Q_EMIT ui().vncGroup->clicked(true);
  EXPECT_TRUE(config_->GetRDPEnabled());
  EXPECT_TRUE(config_->GetVNCEnabled());
}

TEST_F(SettingsWindowTest, FingerprintAndLaunchUrlNameTheSameCertificate) {
  config_->SetRTCEnabled(true);
  config_->SetRtcLocalServer(true);
  config_->SetRtcLocalServerPort(40123);
  Bind();
  // No certificate yet: the box shows an empty fingerprint, the URL button does nothing.
  answer_ = "OK";
  ui().fingerprintButton->click();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(boxes_[0].contains("Fingerprint:<br><b></b>"));
  // A known marker text, so that an unwanted copy to the clipboard would show.
  QGuiApplication::clipboard()->setText("before");
  ui().copyLaunchUrlButton->click();
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

  zarn::CertificateHolder certificate;
  std::string key;
  ASSERT_TRUE(zarn::GenerateSelfSignedCertificate("zarn", certificate, key));
  std::string der;
  ASSERT_TRUE(certificate.GetDer(der));
  // The clock is not advanced after this, so the next click has to find the certificate without
  // the delayed reload.
  config_->SetServerSelfSignedCertDer(zarn::Base64Encode(der));
  const std::string expected = zarn::GetCertificateFingerprint(certificate);
  // rfind() with position 0 tests for a prefix, because it can match only at the start.
  ASSERT_EQ(expected.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(expected.find('='), std::string::npos);

  answer_ = "Learn More";
  ui().fingerprintButton->click();
  EXPECT_EQ(titles_.back(), "Host Fingerprint");
  EXPECT_TRUE(boxes_.back().contains(QString::fromStdString("<b>" + expected + "</b>")));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].endsWith("/redir/cloudlessverify"));

  answer_ = "OK";
  ui().copyLaunchUrlButton->click();
  EXPECT_EQ(titles_.back(), "Launch URL Copied");
  // The copied text is parsed back into its parts, so the checks do not depend on the order of the
  // query parameters. The fingerprint has to equal the one shown in the box.
  const zarn::Url url(QGuiApplication::clipboard()->text().toStdString());
  EXPECT_EQ(url.scheme, "zarn");
  EXPECT_EQ(url.port, 40123);
  EXPECT_FALSE(url.host.empty());
  zarn::Url::QueryTable query;
  zarn::ParseQuery(url.query, query);
  EXPECT_EQ(query["SSLFingerprint"], expected);
  EXPECT_EQ(query["OsTypeCode"], "1");
  EXPECT_EQ(query["protocol"], "morva");
  EXPECT_EQ(query["rtcv2"], "true");
}

// An address is a host and a port from 1 to 65535, separated by a colon. Spaces around it are
// ignored, a scheme is refused, and an IPv6 host needs brackets: "[::1]:3128" passes and "::1"
// does not. Digits followed by other characters, as in "80abc", do not count as a port.
TEST_F(SettingsWindowTest, ProxyAddressRule) {
  Bind();
  const struct {
    const char* address;
    bool valid;
  } cases[] = {
      {"proxy:8080", true},   {"[::1]:3128", true}, {"  HOST:8080 ", true}, {"HOST:80abc", false},
      {"http://h:80", false}, {"h:0", false},       {"h:70000", false},     {"h:-1", false},
      {"::1", false},         {"", false},          {"h", false},           {"h:65535", true},
  };
  ui().proxyTypeCombo->setCurrentIndex(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Retype(ui().proxyAddressEdit, c.address);
    EXPECT_EQ(ui().proxyAddressErrorLabel->isHidden(), c.valid);
    EXPECT_EQ(ui().proxyApplyButton->isEnabled(), c.valid);
    // Cancel stays available for invalid addresses too, since the chosen type 2 already differs
    // from the stored 0.
    EXPECT_TRUE(ui().proxyResetButton->isEnabled());
  }
  // Auto and None never flag an address; a leftover one still counts as a change.
  Retype(ui().proxyAddressEdit, "h:0");
  ui().proxyTypeCombo->setCurrentIndex(1);
  EXPECT_TRUE(ui().proxyAddressErrorLabel->isHidden());
  EXPECT_TRUE(ui().proxyApplyButton->isEnabled());
  EXPECT_FALSE(ui().proxyAddressEdit->isEnabled());
}

TEST_F(SettingsWindowTest, ProxyApplyStoresTrimmedThenReconnectsAndCancelRestores) {
  Bind();
  ui().proxyTypeCombo->setCurrentIndex(3);
  // The address is trimmed when stored, but the user name below keeps its spaces, as they may
  // belong to it.
  Retype(ui().proxyAddressEdit, "  HOST:8080 ");
  Type(ui().proxyUsernameEdit, " user ");
  Type(ui().proxyPasswordEdit, "s3cret");
  ui().proxyApplyButton->click();
  EXPECT_EQ(config_->GetProxyAddress(), "HOST:8080");
  EXPECT_EQ(config_->GetProxyUserName(), " user ");
  EXPECT_EQ(config_->GetProxyPassword(), "s3cret");
  EXPECT_EQ(config_->GetProxyType(), 3);
  // The whole list is compared, so the order counts: the connection is dropped first and then made
  // again.
  EXPECT_EQ(server_.calls, (std::vector<std::string>{"Disconnect", "Connect"}));
  // After the reload the fields equal the stored values, leaving nothing to apply or cancel.
  Settle();
  EXPECT_FALSE(ui().proxyApplyButton->isEnabled());
  EXPECT_FALSE(ui().proxyResetButton->isEnabled());

  // Only the password changed: Apply and Cancel light up; Cancel puts the stored one back.
  Type(ui().proxyPasswordEdit, "x");
  EXPECT_TRUE(ui().proxyApplyButton->isEnabled());
  ui().proxyResetButton->click();
  EXPECT_EQ(ui().proxyPasswordEdit->text(), "s3cret");
  EXPECT_FALSE(ui().proxyResetButton->isEnabled());

  ui().proxyDefaultsButton->click();
  Settle();
  EXPECT_EQ(config_->GetProxyType(), 0);
  EXPECT_EQ(config_->GetProxyAddress(), "");
  EXPECT_EQ(config_->GetProxyPassword(), "");
  EXPECT_EQ(ui().proxyTypeCombo->currentIndex(), 0);
  // Apply and the defaults button each add a Disconnect and a Connect, which makes four. Cancel
  // adds none, since it only restores the form.
  EXPECT_EQ(server_.calls.size(), 4u);
}

TEST_F(SettingsWindowTest, UnappliedProxyEditSurvivesOtherChangesButNotAProxyChange) {
  Bind();
  ui().proxyTypeCombo->setCurrentIndex(2);
  Retype(ui().proxyAddressEdit, "edit:3128");
  // Ticking "Install Beta Updates" changes another key: the edit stays.
  ui().betaEnrollCheckbox->click();
  Settle();
  EXPECT_EQ(config_->GetUpdateType(), 1);
  EXPECT_EQ(ui().proxyAddressEdit->text(), "edit:3128");
  EXPECT_TRUE(ui().proxyApplyButton->isEnabled());
  // A proxy key changed elsewhere: the edit gives way to the stored values.
  config_->SetProxyAddress("other:80");
  Settle();
  EXPECT_EQ(ui().proxyAddressEdit->text(), "other:80");
  // The type 2 picked above was never applied, so it goes back to the stored 0 together with the
  // address. The proxy fields are reloaded as a group.
  EXPECT_EQ(ui().proxyTypeCombo->currentIndex(), 0);
}

// Each check box of the General and Updates pages against the setting it stands for, both ways:
// a stored value shows in the box once the dialog reloads, and a click stores the box's state.
TEST_F(SettingsWindowTest, GeneralAndUpdatesBoxesShowAndStoreTheirSettings) {
  Bind();
  struct Case {
    const char* key;
    // A pointer to the form's member instead of a widget pointer, so the table names the box and
    // the loop looks it up in the form.
    QCheckBox* Ui::SettingsWindow::*box;
    std::function<void(bool)> store;  // as another client of the service changes it
    std::function<bool()> stored;
  };
  auto& config = *config_;
  const Case cases[] = {
      {"AutoStart", &Ui::SettingsWindow::autoStartCheckbox,
       [&](bool on) { config.SetAutoStart(on); }, [&] { return config.GetAutoStart(); }},
      {"SendFeedback", &Ui::SettingsWindow::sendFeedbackCheckbox,
       [&](bool on) { config.SetSendFeedback(on); }, [&] { return config.GetSendFeedback(); }},
      {"SilentUpdateInstall", &Ui::SettingsWindow::autoUpdateCheckbox,
       [&](bool on) { config.SetSilentUpdateInstall(on); },
       [&] { return config.GetSilentUpdateInstall(); }},
      // The beta box is the update channel's Beta (1) against Production (0).
      {"UpdateType", &Ui::SettingsWindow::betaEnrollCheckbox,
       [&](bool on) { config.SetUpdateType(on ? 1 : 0); },
       [&] { return config.GetUpdateType() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    QCheckBox* box = ui().*c.box;
    // In the first round true is stored and the click leaves false; in the second false is stored
    // and the click leaves true. Both directions are covered for showing and for storing.
    for (const bool value : {true, false}) {
      c.store(value);
      Settle();
      EXPECT_EQ(box->isChecked(), value);
      box->click();
      EXPECT_EQ(c.stored(), !value);
      // A reload after the click must keep the new state and not bring back the earlier one.
      Settle();
      EXPECT_EQ(box->isChecked(), !value);
    }
  }
}

TEST_F(SettingsWindowTest, UpdatesPageChannelAndDeveloperOptions) {
  Bind();
  const size_t before = win32::sim::LaunchedProcesses().size();
  // All three modifiers together make the click reveal the developer options instead of starting
  // the updater. With Shift alone, further down, it starts the updater.
  modifiers_ = Qt::ShiftModifier | Qt::AltModifier | Qt::ControlModifier;
  ui().updateCheckButton->click();
  EXPECT_FALSE(ui().developerOptions->isHidden());
  EXPECT_EQ(ui().developerOptions->title(), "Develoepr Options");
  EXPECT_EQ(win32::sim::LaunchedProcesses().size(), before);

  modifiers_ = Qt::ShiftModifier;
  ui().updateCheckButton->click();
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), before + 1);
  EXPECT_NE(launches.back().program.find("ZarnUpdater.exe"), std::string::npos);
  EXPECT_EQ(launches.back().arguments.at(1), "/checknow");

  // The channel picked in the combo is stored; unticking beta goes back to Production.
  Q_EMIT ui().updateTypeCombo->activated(3);
  EXPECT_EQ(config_->GetUpdateType(), 3);
  Settle();
  EXPECT_FALSE(ui().betaEnrollCheckbox->isChecked());
  // The first click ticks the box and stores 1, the second unticks it and stores 0. The channel 3
  // chosen before is not brought back.
  ui().betaEnrollCheckbox->click();
  ui().betaEnrollCheckbox->click();
  EXPECT_EQ(config_->GetUpdateType(), 0);
  ui().autoUpdateCheckbox->click();
  EXPECT_FALSE(config_->GetSilentUpdateInstall());

  ui().whatsNewButton->click();
  ASSERT_EQ(opened_.size(), 1u);
}

TEST_F(SettingsWindowTest, AStoredValueTheCombosDoNotListIsLeftAlone) {
  // Neither 7 nor 9 has an entry in its combo. Loading must not write a replacement back to the
  // store, and the unknown proxy type must not count as an unapplied change.
  config_->SetCloudEnvironment(7);
  config_->SetProxyType(9);
  Bind();
  Settle();
  EXPECT_EQ(config_->GetCloudEnvironment(), 7);
  EXPECT_EQ(config_->GetProxyType(), 9);
  EXPECT_FALSE(ui().proxyApplyButton->isEnabled());
}

TEST_F(SettingsWindowTest, StoredDeveloperChoicesShowTheOptionsForGood) {
  config_->SetCloudEnvironment(2);
  Bind();
  EXPECT_FALSE(ui().developerOptions->isHidden());
  EXPECT_EQ(ui().cloudEnvCombo->currentIndex(), 2);
  // setCurrentIndex() emits currentIndexChanged() but not activated(), so a change of index is
  // enough to store the environment, even when no user picked the entry.
  ui().cloudEnvCombo->setCurrentIndex(0);
  Settle();
  EXPECT_EQ(config_->GetCloudEnvironment(), 0);
  EXPECT_FALSE(ui().developerOptions->isHidden());
}

TEST_F(SettingsWindowTest, AcceptScreenShareLastsThreeHoursThenUnticks) {
  Bind();
  QCheckBox* box = ui().acceptScreenSharingRequestsCheckbox;
  box->click();
  // Three hours are 3 * 3600 = 10800 seconds, counted from the click.
  EXPECT_EQ(window_.acceptScreenSharingUntil, clock_.Now() + TimeVal::FromSeconds(10800));
  box->click();
  EXPECT_EQ(window_.acceptScreenSharingUntil, TimeVal());

  box->click();
  // One second short of the limit, the box must still be ticked. The next second reaches it and
  // clears both the box and the time.
  runner_.Advance(TimeVal::FromSeconds(10799));
  EXPECT_TRUE(box->isChecked());
  EXPECT_NE(window_.acceptScreenSharingUntil, TimeVal());
  runner_.Advance(TimeVal::FromSeconds(1));
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(window_.acceptScreenSharingUntil, TimeVal());
}

TEST_F(SettingsWindowTest, DiagnosticLogsOpenTheArchiveFolderInExplorer) {
  // Declared before the environment guards so that it is destroyed after them: the variables are
  // restored before the folder goes away.
  zarn::test::ScopedTempDir temp;
  // The temporary folder has to exist for the archive to be written, as the second half of this
  // test shows.
  std::filesystem::create_directories(temp.Join("tmp"));
  ScopedEnv tmp("TMPDIR", temp.Join("tmp"));
  ScopedEnv logs("ZARN_LOG_DIR", temp.Join("logs"));
  Bind();
  const size_t before = win32::sim::LaunchedProcesses().size();
  ui().logsButton->click();
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), before + 1);
  EXPECT_EQ(launches.back().program, "explorer.exe");
  ASSERT_EQ(launches.back().arguments.size(), 2u);
  const std::filesystem::path folder = launches.back().arguments[1];
  EXPECT_TRUE(std::filesystem::exists(folder / "ZarnConnectDiagLogs.zip")) << folder;
  EXPECT_TRUE(boxes_.empty());

  // No temporary folder: no archive, a message, nothing started.
  std::ofstream(temp.Join("not-a-folder")) << "x";
  ScopedEnv noTmp("TMPDIR", temp.Join("not-a-folder"));
  ui().logsButton->click();
  EXPECT_EQ(win32::sim::LaunchedProcesses().size(), before + 1);
  ASSERT_EQ(boxes_.size(), 1u);
  // The trailing separator means that the informative text was empty.
  EXPECT_EQ(boxes_[0], "There was an error generating diagnostic messages|");
}

TEST_F(SettingsWindowTest, DiagnosticsListsOnlyIpv4AddressesOnceTheLookupAnswers) {
  Bind();
  EXPECT_EQ(ui().hostNameValueLabel->text(), "...");
  EXPECT_EQ(ui().ipValueLabel->text(), "...");
  EXPECT_FALSE(ui().versionValueLabel->text().isEmpty());
  // Mixes IPv4 and IPv6 addresses. The IPv6 one must be dropped, and the other two must keep their
  // order.
  QHostInfo answer;
  answer.setAddresses({QHostAddress("10.0.0.7"), QHostAddress("::1"), QHostAddress("192.0.2.1")});
  // Calls the slot by name and, with a direct connection, runs it before the call returns.
  // invokeMethod() returns false if no slot fits, so a renamed slot stops the test here.
  ASSERT_TRUE(QMetaObject::invokeMethod(&window_, "localHostInfoAvailable", Qt::DirectConnection,
                                        Q_ARG(QHostInfo, answer)));
  EXPECT_EQ(ui().ipValueLabel->text(), "10.0.0.7, 192.0.2.1");
  // The answer carries no host name, so the label has to take it from the local machine.
  EXPECT_EQ(ui().hostNameValueLabel->text(), QHostInfo::localHostName());
  // A default QHostInfo has no addresses, and the label must then be empty instead of keeping the
  // earlier ones.
  ASSERT_TRUE(QMetaObject::invokeMethod(&window_, "localHostInfoAvailable", Qt::DirectConnection,
                                        Q_ARG(QHostInfo, QHostInfo())));
  EXPECT_EQ(ui().ipValueLabel->text(), "");
}

TEST_F(SettingsWindowTest, TitleBarCloseButtonPressClosesAtOnce) {
  // Both values have to fit: code 20 is refused with message 0xA2 or 0x201, and the messages 0xA1
  // and 0xA7 are refused with codes 8 and 21.
  const struct {
    uint32_t message;
    uint64_t hitTest;
    bool close;
  } cases[] = {{0xA1, 20, true}, {0xA4, 20, true},   {0xA7, 20, true}, {0xA2, 20, false},
               {0xA1, 8, false}, {0x201, 20, false}, {0xA7, 21, false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsTitleBarClosePress(c.message, c.hitTest), c.close) << c.message << " " << c.hitTest;

  // Makes the protected nativeEvent() callable from the test and inherits the constructors,
  // without changing any behaviour.
  struct Exposed : SettingsWindow {
    using SettingsWindow::nativeEvent;
    using SettingsWindow::SettingsWindow;
  };
  Exposed window(log_, nullptr, &runner_);
  window.show();
  win32::MSG msg{};
  msg.message = 0xA1;
  msg.wParam = 20;
  // Starts at a value other than 0, so the final check proves that the handler wrote the result.
  long result = 5;
  // The same message under another event type must be passed on and leave the window open. The
  // pointer may be read as a MSG only when the type says it is one.
  EXPECT_FALSE(window.nativeEvent("xcb_generic_event_t", &msg, &result));
  EXPECT_TRUE(window.isVisible());
  // Returning true tells Qt that the message is dealt with, so it gets no further handling, and
  // the window is already closed when the call returns.
  EXPECT_TRUE(window.nativeEvent("windows_generic_MSG", &msg, &result));
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
