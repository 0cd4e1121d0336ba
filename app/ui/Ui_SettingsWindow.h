/*
 * Holds one raw pointer per widget of a settings dialog, grouped by page, and declares the two
 * methods that work on them. The pointers start null and are of use only after setupUi() has run
 * on the dialog. From then on the dialog's code reaches its widgets through these members. Because
 * the dialog owns the widgets, the pointers dangle once it is destroyed, and nothing here deletes
 * them.
 */
#pragma once

// Forward declarations are enough because the class stores only pointers. Code that calls a method
// on one of these widgets has to include that widget's own Qt header.
class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QWidget;

// The settings dialog's form: the page list, the seven pages and every widget with its fixed
// name, text and layout, the way a form compiler lays out a designer file. The widgets belong to
// the dialog; this only points to them.
class Ui_SettingsWindow {
 public:
  QLabel* labelTeamManageSettings = nullptr;
  QListView* settingsList = nullptr;
  // Holds the pages, one of which is visible at a time. Changing the current page neither creates
  // nor destroys widgets, so the members of hidden pages stay usable.
  QStackedWidget* stackedWidget = nullptr;

  // General
  QWidget* generalSettings = nullptr;
  QLabel* generalLabel = nullptr;
  QLabel* computerNameLabel_2 = nullptr;
  QLineEdit* computerNameLineEdit = nullptr;
  QLabel* computerNameChangeDashboard = nullptr;
  QLabel* computerNameChangeDisclaimer = nullptr;
  QCheckBox* autoStartCheckbox = nullptr;
  QCheckBox* sendFeedbackCheckbox = nullptr;
  QGroupBox* configWizardGroup = nullptr;
  QLabel* label_2 = nullptr;
  // Slots are bound by object name: a dialog slot named on_configWizardButton_clicked() is tied to
  // the widget whose object name is configWizardButton. Renaming only one side still compiles, but
  // the slot is no longer called.
  QPushButton* configWizardButton = nullptr;

  // Configuration
  QWidget* configSettings = nullptr;
  QLabel* configLabel = nullptr;
  QLabel* resetSettingsLabel = nullptr;
  QPushButton* resetConfigButton = nullptr;
  QLabel* prepareSettingsLabel = nullptr;
  QPushButton* cloneConfigButton = nullptr;

  // Advanced
  QWidget* advancedSettings = nullptr;
  QLabel* serversLabel = nullptr;
  QGroupBox* rtcGroup = nullptr;
  QCheckBox* rtcLocalCheckbox = nullptr;
  QPushButton* fingerprintButton = nullptr;
  QPushButton* copyLaunchUrlButton = nullptr;
  QLabel* rtcLocalPortLabel = nullptr;
  QLineEdit* rtcLocalPortEdit = nullptr;
  QLabel* rtcAudioDeviceLabel = nullptr;
  QComboBox* rtcAudioDeviceComboxBox = nullptr;
  QCheckBox* rtcChangeOutputDeviceCheckbox = nullptr;
  QCheckBox* usbRedirectionCheckbox = nullptr;
  QLabel* rtcLearnMoreLink = nullptr;
  QGroupBox* rdpGroup = nullptr;
  QLabel* rdpPortLabel = nullptr;
  QLineEdit* rdpPortEdit = nullptr;
  QGroupBox* vncGroup = nullptr;
  QLabel* vncPortLabel = nullptr;
  QLineEdit* vncPortEdit = nullptr;

  // Network
  QWidget* networkSettings = nullptr;
  QLabel* networkLabel = nullptr;
  QGroupBox* groupBox_2 = nullptr;
  QLabel* proxyTypeLabel = nullptr;
  QComboBox* proxyTypeCombo = nullptr;
  QLabel* proxyAddressLabel = nullptr;
  QLineEdit* proxyAddressEdit = nullptr;
  QLabel* proxyAddressErrorLabel = nullptr;
  QLabel* proxyUsernameLabel = nullptr;
  QLineEdit* proxyUsernameEdit = nullptr;
  QLabel* proxyPasswordLabel = nullptr;
  QLineEdit* proxyPasswordEdit = nullptr;
  QPushButton* proxyApplyButton = nullptr;
  QPushButton* proxyResetButton = nullptr;
  QPushButton* proxyDefaultsButton = nullptr;

  // Diagnostics
  QWidget* diagSettings = nullptr;
  QLabel* label = nullptr;
  QLabel* hostNameLabel = nullptr;
  QLabel* hostNameValueLabel = nullptr;
  QLabel* label_6 = nullptr;
  QLabel* machineIdValue = nullptr;
  QLabel* ipLabel = nullptr;
  QLabel* ipValueLabel = nullptr;
  QLabel* userLabel = nullptr;
  QLabel* userValueLabel = nullptr;
  QLabel* versionLabel = nullptr;
  QLabel* versionValueLabel = nullptr;
  QGroupBox* macOSPermissionCheckGroup = nullptr;
  QPushButton* checkMacPermissionsButton = nullptr;
  QLabel* label_3 = nullptr;
  QPushButton* logsButton = nullptr;
  QLabel* supportLink = nullptr;

  // Uninstall (no row in the page list)
  QWidget* uninstallSettings = nullptr;
  // As this page has no row, the list has fewer rows than the stack has pages. Code that turns a
  // row into a page must not take the two counts to be equal.
  QLabel* label_5 = nullptr;
  QPushButton* uninstallButton = nullptr;

  // Updates
  QWidget* updateSettings = nullptr;
  QLabel* label_4 = nullptr;
  QCheckBox* autoUpdateCheckbox = nullptr;
  QCheckBox* betaEnrollCheckbox = nullptr;
  QGroupBox* developerOptions = nullptr;
  QLabel* cloudEnvLabel = nullptr;
  QComboBox* cloudEnvCombo = nullptr;
  QLabel* label_8 = nullptr;
  QComboBox* updateTypeCombo = nullptr;
  QLabel* label_7 = nullptr;
  QCheckBox* acceptScreenSharingRequestsCheckbox = nullptr;
  QPushButton* updateCheckButton = nullptr;
  QPushButton* whatsNewButton = nullptr;

  // Builds the widgets on `dialog`, sets the texts, leaves the Configuration page current and
  // binds the dialog's on_<object>_<signal> slots.
  void setupUi(QDialog* dialog);
  // Puts the texts on widgets that already exist, so setupUi() has to come first: before it the
  // pointers are null.
  void retranslateUi(QDialog* dialog);
};

namespace Ui {
// The namespace lets the dialog class itself be called SettingsWindow without clashing with its
// form.
class SettingsWindow : public Ui_SettingsWindow {};
}  // namespace Ui
