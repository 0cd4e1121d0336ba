/*
 * Builds the settings dialog: a banner on top, below it a list at the left and a stack of seven
 * pages at the right, all placed by Qt layouts. setupUi makes each page without a parent, fills it
 * from top to bottom and adds it to stackedWidget, and the order of these calls fixes the page
 * indexes. retranslateUi then writes the texts through the stored pointers and, for combo boxes,
 * by item index, so widgets and empty entries must exist first. Slots are bound last, by object
 * name. The list gets neither a model nor a link to the stack here.
 */
#include "Ui_SettingsWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "AgentFont.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace {

// The parent owns the new widget and deletes it. With a null parent, as for the pages, the widget
// has no owner until a stack takes it. The object name is what connectSlotsByName later searches
// for.
template <typename W>
W* Make(QWidget* parent, const char* name) {
  W* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// Passing the parent to the constructor installs the layout as that widget's own. A widget can
// have just one such layout, so rows nested inside it are made with the overload below.
template <typename L>
L* MakeLayout(QWidget* parent, const char* name) {
  L* layout = new L(parent);
  layout->setObjectName(QString::fromLatin1(name));
  return layout;
}

// Makes a layout without an owner, meant for nesting. It has to be handed to addLayout or
// setLayout of another layout, which then owns it and places its contents.
template <typename L>
L* MakeLayout(const char* name) {
  L* layout = new L();
  layout->setObjectName(QString::fromLatin1(name));
  return layout;
}

// Works on a copy of the widget's current font, so everything but the size stays as it was. The
// weight changes only when one of 0 or more is given; the headings pass 75, which is bold on this
// scale.
void SetPointSize(QWidget* widget, int size, int weight = -1) {
  QFont font = widget->font();
  font.setPointSize(size);
  if (weight >= 0) font.setWeight(weight);
  widget->setFont(font);
}

// Takes up spare width: 40 by 20 is only the preferred size, and Expanding lets it grow sideways.
// The layout it is added to owns it.
QSpacerItem* HorizontalSpacer() {
  return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}
// The upright counterpart. As the last item of a page it takes the spare height and so keeps the
// content at the top.
QSpacerItem* VerticalSpacer() {
  return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// The line needs a parent and a name like any other widget, but no member points to it; it is
// reached through its parent.
QFrame* Line(QWidget* parent, const char* name) {
  QFrame* line = Make<QFrame>(parent, name);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Every page starts with a bold 16-point heading and a sunken line.
QLabel* Heading(QWidget* page, QVBoxLayout* layout, const char* name, const char* lineName) {
  QLabel* heading = Make<QLabel>(page, name);
  SetPointSize(heading, 16, 75);
  heading->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(heading);
  layout->addWidget(Line(page, lineName));
  return heading;
}

// Puts the widget between two equal expanding spacers, which share the spare width and so hold it
// in the middle. The row has no owner until the caller adds it to a layout; some callers change
// its margins or spacing before that.
QHBoxLayout* Centered(const char* name, QWidget* widget) {
  QHBoxLayout* row = MakeLayout<QHBoxLayout>(name);
  row->addItem(HorizontalSpacer());
  row->addWidget(widget);
  row->addItem(HorizontalSpacer());
  return row;
}

// Looks the text up in the "SettingsWindow" context, apart from the main window's texts, and
// returns it unchanged when there is no translation.
QString Tr(const char* text) {
  return QCoreApplication::translate("SettingsWindow", text, nullptr);
}

// The address is escaped because it stands inside a quoted attribute, while `text` goes in as it
// is and may hold markup. Both values are passed to one arg() call, which doesn't search inserted
// text for markers: with two calls, an address containing "%2F" would have its "%2" replaced by
// the link text.
QString Link(const QString& address, const QString& text) {
  return QString::fromLatin1(
             "<html><head/><body><p><a href=\"%1\"><span style=\" text-decoration: underline; "
             "color:#0000ff;\">%2</span></a></p></body></html>")
      .arg(address.toHtmlEscaped(), text);
}

}  // namespace

void Ui_SettingsWindow::setupUi(QDialog* dialog) {
  // Keeps an object name that the caller has already set.
  if (dialog->objectName().isEmpty()) dialog->setObjectName(QString::fromLatin1("SettingsWindow"));
  dialog->resize(560, 500);
  QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The new policy replaces the old one as a whole, so the dialog's height-for-width flag is
  // copied over first.
  fixed.setHeightForWidth(dialog->sizePolicy().hasHeightForWidth());
  dialog->setSizePolicy(fixed);
  // The minimum and maximum widths are equal, which pins the width at 560. The height can go from
  // 400 up to 500, the size the dialog starts with.
  dialog->setMinimumSize(QSize(560, 400));
  dialog->setMaximumSize(QSize(560, 500));

  auto* verticalLayout_10 = MakeLayout<QVBoxLayout>(dialog, "verticalLayout_10");
  verticalLayout_10->setContentsMargins(6, 6, 6, 6);
  labelTeamManageSettings = Make<QLabel>(dialog, "labelTeamManageSettings");
  labelTeamManageSettings->setAlignment(Qt::AlignCenter);
  verticalLayout_10->addWidget(labelTeamManageSettings);

  auto* horizontalLayout = MakeLayout<QHBoxLayout>("horizontalLayout");
  // A margin of -1 means the style's default for that side, here the bottom one. The other
  // setContentsMargins calls use it in the same way.
  horizontalLayout->setContentsMargins(0, 6, 0, -1);
  settingsList = Make<QListView>(dialog, "settingsList");
  settingsList->setMinimumSize(QSize(100, 0));
  // The width can vary between 100 and 150 pixels. The height is Qt's largest widget size, so only
  // the layout limits it.
  settingsList->setMaximumSize(QSize(150, 16777215));
  // The list can be clicked but takes no keyboard focus, so the arrow keys don't move through it.
  settingsList->setFocusPolicy(Qt::NoFocus);
  settingsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  settingsList->setProperty("showDropIndicator", QVariant(false));
  settingsList->setAlternatingRowColors(true);
  horizontalLayout->addWidget(settingsList);
  stackedWidget = Make<QStackedWidget>(dialog, "stackedWidget");

  // General
  generalSettings = Make<QWidget>(nullptr, "generalSettings");
  auto* verticalLayout = MakeLayout<QVBoxLayout>(generalSettings, "verticalLayout");
  verticalLayout->setAlignment(Qt::AlignTop);
  verticalLayout->setContentsMargins(-1, 0, -1, -1);
  generalLabel = Heading(generalSettings, verticalLayout, "generalLabel", "line_2");
  auto* formLayout = MakeLayout<QFormLayout>("formLayout");
  // Lets the name field grow over the rest of the row, whatever the platform's style does by
  // default.
  formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  computerNameLabel_2 = Make<QLabel>(generalSettings, "computerNameLabel_2");
  computerNameLabel_2->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
  formLayout->setWidget(0, QFormLayout::LabelRole, computerNameLabel_2);
  computerNameLineEdit = Make<QLineEdit>(generalSettings, "computerNameLineEdit");
  // The field takes focus by a click but not by Tab, so stepping through the dialog with the
  // keyboard skips the computer's name.
  computerNameLineEdit->setFocusPolicy(Qt::ClickFocus);
  formLayout->setWidget(0, QFormLayout::FieldRole, computerNameLineEdit);
  verticalLayout->addLayout(formLayout);
  // This note and the next one both stand under the name field and are both visible after setup.
  computerNameChangeDashboard = Make<QLabel>(generalSettings, "computerNameChangeDashboard");
  SetPointSize(computerNameChangeDashboard, 10);
  computerNameChangeDashboard->setAlignment(Qt::AlignCenter);
  verticalLayout->addWidget(computerNameChangeDashboard);
  computerNameChangeDisclaimer = Make<QLabel>(generalSettings, "computerNameChangeDisclaimer");
  SetPointSize(computerNameChangeDisclaimer, 10);
  computerNameChangeDisclaimer->setAlignment(Qt::AlignCenter);
  verticalLayout->addWidget(computerNameChangeDisclaimer);
  verticalLayout->addWidget(Line(generalSettings, "line_12"));
  autoStartCheckbox = Make<QCheckBox>(generalSettings, "autoStartCheckbox");
  verticalLayout->addWidget(autoStartCheckbox);
  sendFeedbackCheckbox = Make<QCheckBox>(generalSettings, "sendFeedbackCheckbox");
  verticalLayout->addWidget(sendFeedbackCheckbox);
  // The group has no title and is flat, so it hardly shows as a box. It ties the label and the
  // button together: hiding or disabling the group does the same to both.
  configWizardGroup = Make<QGroupBox>(generalSettings, "configWizardGroup");
  configWizardGroup->setFlat(true);
  auto* horizontalLayout_5 = MakeLayout<QHBoxLayout>(configWizardGroup, "horizontalLayout_5");
  horizontalLayout_5->setContentsMargins(0, 4, 0, 0);
  label_2 = Make<QLabel>(configWizardGroup, "label_2");
  label_2->setLineWidth(0);
  horizontalLayout_5->addWidget(label_2);
  configWizardButton = Make<QPushButton>(configWizardGroup, "configWizardButton");
  horizontalLayout_5->addWidget(configWizardButton);
  horizontalLayout_5->addItem(HorizontalSpacer());
  verticalLayout->addWidget(configWizardGroup);
  // Added last, so that the rows above keep their height when the page is taller than its content.
  verticalLayout->addItem(VerticalSpacer());
  stackedWidget->addWidget(generalSettings);

  // Configuration
  configSettings = Make<QWidget>(nullptr, "configSettings");
  auto* verticalLayout_11 = MakeLayout<QVBoxLayout>(configSettings, "verticalLayout_11");
  // Holds the page at the size its layout asks for, so it doesn't stretch with the stack. The
  // advanced and network pages do the same; the other four set no such limit.
  verticalLayout_11->setSizeConstraint(QLayout::SetFixedSize);
  verticalLayout_11->setContentsMargins(-1, 0, -1, -1);
  configLabel = Heading(configSettings, verticalLayout_11, "configLabel", "line_11");
  auto* horizontalLayout_7 = MakeLayout<QHBoxLayout>("horizontalLayout_7");
  horizontalLayout_7->setContentsMargins(-1, 0, -1, -1);
  resetSettingsLabel = Make<QLabel>(configSettings, "resetSettingsLabel");
  horizontalLayout_7->addWidget(resetSettingsLabel);
  resetConfigButton = Make<QPushButton>(configSettings, "resetConfigButton");
  horizontalLayout_7->addWidget(resetConfigButton);
  // The spacer takes the rest of the row and keeps the label and the button together at the left.
  // The row below is built in the same way.
  horizontalLayout_7->addItem(HorizontalSpacer());
  verticalLayout_11->addLayout(horizontalLayout_7);
  auto* horizontalLayout_8 = MakeLayout<QHBoxLayout>("horizontalLayout_8");
  horizontalLayout_8->setContentsMargins(-1, 0, -1, -1);
  prepareSettingsLabel = Make<QLabel>(configSettings, "prepareSettingsLabel");
  horizontalLayout_8->addWidget(prepareSettingsLabel);
  cloneConfigButton = Make<QPushButton>(configSettings, "cloneConfigButton");
  horizontalLayout_8->addWidget(cloneConfigButton);
  horizontalLayout_8->addItem(HorizontalSpacer());
  verticalLayout_11->addLayout(horizontalLayout_8);
  verticalLayout_11->addItem(VerticalSpacer());
  stackedWidget->addWidget(configSettings);

  // Advanced
  advancedSettings = Make<QWidget>(nullptr, "advancedSettings");
  auto* verticalLayout_2 = MakeLayout<QVBoxLayout>(advancedSettings, "verticalLayout_2");
  verticalLayout_2->setSizeConstraint(QLayout::SetFixedSize);
  verticalLayout_2->setContentsMargins(-1, 0, -1, -1);
  serversLabel = Heading(advancedSettings, verticalLayout_2, "serversLabel", "line_3");
  rtcGroup = Make<QGroupBox>(advancedSettings, "rtcGroup");
  // The group's title becomes a check box, and Qt disables the widgets inside while it is
  // unchecked. The title therefore works as the switch for the whole section; the RDP and VNC
  // groups below use the same means.
  rtcGroup->setCheckable(true);
  // The rows of this form are numbered by hand from 0 to 5, all in the label column. A cell can be
  // filled once: Qt refuses a second item for it with a warning, so a new row needs a number of
  // its own.
  auto* formLayout_5 = MakeLayout<QFormLayout>(rtcGroup, "formLayout_5");
  rtcLocalCheckbox = Make<QCheckBox>(rtcGroup, "rtcLocalCheckbox");
  formLayout_5->setWidget(0, QFormLayout::LabelRole, rtcLocalCheckbox);
  auto* rtcButtonsLayout = MakeLayout<QHBoxLayout>("rtcButtonsLayout");
  fingerprintButton = Make<QPushButton>(rtcGroup, "fingerprintButton");
  rtcButtonsLayout->addWidget(fingerprintButton);
  copyLaunchUrlButton = Make<QPushButton>(rtcGroup, "copyLaunchUrlButton");
  rtcButtonsLayout->addWidget(copyLaunchUrlButton);
  rtcButtonsLayout->addItem(HorizontalSpacer());
  // setLayout on the form nests the row of buttons in row 1 and makes the form its owner.
  formLayout_5->setLayout(1, QFormLayout::LabelRole, rtcButtonsLayout);
  // A grid gives the port and the audio device rows common column widths, so their fields start at
  // the same x. The left margin of 0 lines the labels up with the check boxes around them.
  auto* rtcOptionsGridLayout = MakeLayout<QGridLayout>("rtcOptionsGridLayout");
  rtcOptionsGridLayout->setContentsMargins(0, -1, -1, -1);
  rtcLocalPortLabel = Make<QLabel>(rtcGroup, "rtcLocalPortLabel");
  rtcOptionsGridLayout->addWidget(rtcLocalPortLabel, 0, 0);
  rtcLocalPortEdit = Make<QLineEdit>(rtcGroup, "rtcLocalPortEdit");
  rtcOptionsGridLayout->addWidget(rtcLocalPortEdit, 0, 1);
  rtcAudioDeviceLabel = Make<QLabel>(rtcGroup, "rtcAudioDeviceLabel");
  rtcOptionsGridLayout->addWidget(rtcAudioDeviceLabel, 1, 0);
  // Stays empty here. retranslateUi doesn't add entries either, because audio devices are no fixed
  // list.
  rtcAudioDeviceComboxBox = Make<QComboBox>(rtcGroup, "rtcAudioDeviceComboxBox");
  rtcOptionsGridLayout->addWidget(rtcAudioDeviceComboxBox, 1, 1);
  formLayout_5->setLayout(2, QFormLayout::LabelRole, rtcOptionsGridLayout);
  rtcChangeOutputDeviceCheckbox = Make<QCheckBox>(rtcGroup, "rtcChangeOutputDeviceCheckbox");
  formLayout_5->setWidget(3, QFormLayout::LabelRole, rtcChangeOutputDeviceCheckbox);
  usbRedirectionCheckbox = Make<QCheckBox>(rtcGroup, "usbRedirectionCheckbox");
  formLayout_5->setWidget(4, QFormLayout::LabelRole, usbRedirectionCheckbox);
  rtcLearnMoreLink = Make<QLabel>(rtcGroup, "rtcLearnMoreLink");
  SetPointSize(rtcLearnMoreLink, 11);
  rtcLearnMoreLink->setAlignment(Qt::AlignCenter);
  // The label opens a clicked link in the browser by itself and then doesn't emit linkActivated,
  // so a slot for that signal would not be called.
  rtcLearnMoreLink->setOpenExternalLinks(true);
  formLayout_5->setWidget(5, QFormLayout::LabelRole, rtcLearnMoreLink);
  verticalLayout_2->addWidget(rtcGroup);
  rdpGroup = Make<QGroupBox>(advancedSettings, "rdpGroup");
  rdpGroup->setCheckable(true);
  auto* formLayout_3 = MakeLayout<QFormLayout>(rdpGroup, "formLayout_3");
  // The port field keeps its preferred width instead of stretching over the row. The VNC form and
  // the proxy form have the same setting.
  formLayout_3->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  rdpPortLabel = Make<QLabel>(rdpGroup, "rdpPortLabel");
  formLayout_3->setWidget(0, QFormLayout::LabelRole, rdpPortLabel);
  rdpPortEdit = Make<QLineEdit>(rdpGroup, "rdpPortEdit");
  formLayout_3->setWidget(0, QFormLayout::FieldRole, rdpPortEdit);
  verticalLayout_2->addWidget(rdpGroup);
  vncGroup = Make<QGroupBox>(advancedSettings, "vncGroup");
  vncGroup->setCheckable(true);
  auto* formLayout_4 = MakeLayout<QFormLayout>(vncGroup, "formLayout_4");
  formLayout_4->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  vncPortLabel = Make<QLabel>(vncGroup, "vncPortLabel");
  formLayout_4->setWidget(0, QFormLayout::LabelRole, vncPortLabel);
  vncPortEdit = Make<QLineEdit>(vncGroup, "vncPortEdit");
  formLayout_4->setWidget(0, QFormLayout::FieldRole, vncPortEdit);
  verticalLayout_2->addWidget(vncGroup);
  verticalLayout_2->addItem(VerticalSpacer());
  stackedWidget->addWidget(advancedSettings);

  // Network
  networkSettings = Make<QWidget>(nullptr, "networkSettings");
  auto* verticalLayout_3 = MakeLayout<QVBoxLayout>(networkSettings, "verticalLayout_3");
  verticalLayout_3->setSizeConstraint(QLayout::SetFixedSize);
  verticalLayout_3->setContentsMargins(-1, 0, -1, -1);
  networkLabel = Heading(networkSettings, verticalLayout_3, "networkLabel", "line");
  groupBox_2 = Make<QGroupBox>(networkSettings, "groupBox_2");
  groupBox_2->setFlat(false);
  auto* formLayout_2 = MakeLayout<QFormLayout>(groupBox_2, "formLayout_2");
  formLayout_2->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  proxyTypeLabel = Make<QLabel>(groupBox_2, "proxyTypeLabel");
  formLayout_2->setWidget(0, QFormLayout::LabelRole, proxyTypeLabel);
  proxyTypeCombo = Make<QComboBox>(groupBox_2, "proxyTypeCombo");
  // Adds four entries without text; retranslateUi names them by index. Both loops must run to the
  // same count, since setItemText on an index that doesn't exist changes nothing.
  for (int i = 0; i < 4; ++i) proxyTypeCombo->addItem(QString());
  formLayout_2->setWidget(0, QFormLayout::FieldRole, proxyTypeCombo);
  proxyAddressLabel = Make<QLabel>(groupBox_2, "proxyAddressLabel");
  formLayout_2->setWidget(1, QFormLayout::LabelRole, proxyAddressLabel);
  proxyAddressEdit = Make<QLineEdit>(groupBox_2, "proxyAddressEdit");
  formLayout_2->setWidget(1, QFormLayout::FieldRole, proxyAddressEdit);
  // Has row 2 to itself and uses the field column, so it appears right under the address it is
  // about. It is not hidden here, so it shows until it is hidden elsewhere.
  proxyAddressErrorLabel = Make<QLabel>(groupBox_2, "proxyAddressErrorLabel");
  SetPointSize(proxyAddressErrorLabel, 10);
  proxyAddressErrorLabel->setStyleSheet(QString::fromLatin1("color: rgb(255, 0, 0)"));
  formLayout_2->setWidget(2, QFormLayout::FieldRole, proxyAddressErrorLabel);
  proxyUsernameLabel = Make<QLabel>(groupBox_2, "proxyUsernameLabel");
  formLayout_2->setWidget(3, QFormLayout::LabelRole, proxyUsernameLabel);
  proxyUsernameEdit = Make<QLineEdit>(groupBox_2, "proxyUsernameEdit");
  formLayout_2->setWidget(3, QFormLayout::FieldRole, proxyUsernameEdit);
  proxyPasswordLabel = Make<QLabel>(groupBox_2, "proxyPasswordLabel");
  formLayout_2->setWidget(4, QFormLayout::LabelRole, proxyPasswordLabel);
  proxyPasswordEdit = Make<QLineEdit>(groupBox_2, "proxyPasswordEdit");
  // Only the display is masked; text() still returns the characters typed.
  proxyPasswordEdit->setEchoMode(QLineEdit::Password);
  formLayout_2->setWidget(4, QFormLayout::FieldRole, proxyPasswordEdit);
  auto* horizontalLayout_2 = MakeLayout<QHBoxLayout>("horizontalLayout_2");
  horizontalLayout_2->setSpacing(6);
  horizontalLayout_2->setSizeConstraint(QLayout::SetDefaultConstraint);
  proxyApplyButton = Make<QPushButton>(groupBox_2, "proxyApplyButton");
  horizontalLayout_2->addWidget(proxyApplyButton);
  proxyResetButton = Make<QPushButton>(groupBox_2, "proxyResetButton");
  horizontalLayout_2->addWidget(proxyResetButton);
  // The spacer stands before the last button, so Apply and Cancel stay at the left and the
  // defaults button moves to the right edge.
  horizontalLayout_2->addItem(HorizontalSpacer());
  proxyDefaultsButton = Make<QPushButton>(groupBox_2, "proxyDefaultsButton");
  horizontalLayout_2->addWidget(proxyDefaultsButton);
  // Placed in the field column, so the buttons line up with the fields above and not with their
  // labels.
  formLayout_2->setLayout(5, QFormLayout::FieldRole, horizontalLayout_2);
  verticalLayout_3->addWidget(groupBox_2);
  verticalLayout_3->addItem(VerticalSpacer());
  stackedWidget->addWidget(networkSettings);

  // Diagnostics
  diagSettings = Make<QWidget>(nullptr, "diagSettings");
  auto* verticalLayout_4 = MakeLayout<QVBoxLayout>(diagSettings, "verticalLayout_4");
  verticalLayout_4->setAlignment(Qt::AlignTop);
  verticalLayout_4->setContentsMargins(-1, 0, -1, -1);
  label = Heading(diagSettings, verticalLayout_4, "label", "line_4");
  auto* diagInfoLayout = MakeLayout<QFormLayout>("diagInfoLayout");
  // The captions are right-aligned, so each one ends next to its value however long it is.
  diagInfoLayout->setLabelAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
  // Each row holds the addresses of two members and the object names for them. Addresses are
  // needed because the widgets don't exist yet: the loop creates them and stores the pointers in
  // the members. The second entry, for example, sets label_6 and machineIdValue and lands in form
  // row 1.
  const struct {
    QLabel** label;
    const char* labelName;
    QLabel** value;
    const char* valueName;
  } rows[] = {{&hostNameLabel, "hostNameLabel", &hostNameValueLabel, "hostNameValueLabel"},
              {&label_6, "label_6", &machineIdValue, "machineIdValue"},
              {&ipLabel, "ipLabel", &ipValueLabel, "ipValueLabel"},
              {&userLabel, "userLabel", &userValueLabel, "userValueLabel"},
              {&versionLabel, "versionLabel", &versionValueLabel, "versionValueLabel"}};
  int row = 0;
  // The order of the table is the order on the page. The values can be selected with mouse or
  // keyboard, so a user can copy them, for instance into a support request.
  for (const auto& r : rows) {
    *r.label = Make<QLabel>(diagSettings, r.labelName);
    diagInfoLayout->setWidget(row, QFormLayout::LabelRole, *r.label);
    *r.value = Make<QLabel>(diagSettings, r.valueName);
    (*r.value)->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                        Qt::TextSelectableByMouse);
    diagInfoLayout->setWidget(row, QFormLayout::FieldRole, *r.value);
    ++row;
  }
  verticalLayout_4->addLayout(diagInfoLayout);
  verticalLayout_4->addWidget(Line(diagSettings, "line_5"));
  // Wraps the permission button, its hint and a separator, so that one call on the group can show
  // or hide all of them.
  macOSPermissionCheckGroup = Make<QGroupBox>(diagSettings, "macOSPermissionCheckGroup");
  macOSPermissionCheckGroup->setMinimumSize(QSize(0, 0));
  macOSPermissionCheckGroup->setFlat(true);
  auto* verticalLayout_7 = MakeLayout<QVBoxLayout>(macOSPermissionCheckGroup, "verticalLayout_7");
  verticalLayout_7->setContentsMargins(0, 0, 0, 0);
  checkMacPermissionsButton =
      Make<QPushButton>(macOSPermissionCheckGroup, "checkMacPermissionsButton");
  auto* horizontalLayout_4 = Centered("horizontalLayout_4", checkMacPermissionsButton);
  horizontalLayout_4->setContentsMargins(-1, 0, -1, -1);
  verticalLayout_7->addLayout(horizontalLayout_4);
  label_3 = Make<QLabel>(macOSPermissionCheckGroup, "label_3");
  label_3->setAlignment(Qt::AlignCenter);
  label_3->setWordWrap(true);
  verticalLayout_7->addWidget(label_3);
  // This line is a child of the group and not of the page, so it disappears together with the
  // group and no stray separator is left.
  verticalLayout_7->addWidget(Line(macOSPermissionCheckGroup, "line_7"));
  verticalLayout_4->addWidget(macOSPermissionCheckGroup);
  auto* verticalLayout_6 = MakeLayout<QVBoxLayout>("verticalLayout_6");
  verticalLayout_6->setContentsMargins(-1, 0, 0, 0);
  logsButton = Make<QPushButton>(diagSettings, "logsButton");
  verticalLayout_6->addLayout(Centered("diagHorLayout", logsButton));
  verticalLayout_4->addLayout(verticalLayout_6);
  supportLink = Make<QLabel>(diagSettings, "supportLink");
  supportLink->setAlignment(Qt::AlignCenter);
  supportLink->setOpenExternalLinks(true);
  verticalLayout_4->addWidget(supportLink);
  verticalLayout_4->addItem(VerticalSpacer());
  stackedWidget->addWidget(diagSettings);

  // Uninstall
  uninstallSettings = Make<QWidget>(nullptr, "uninstallSettings");
  auto* verticalLayout_9 = MakeLayout<QVBoxLayout>(uninstallSettings, "verticalLayout_9");
  verticalLayout_9->setAlignment(Qt::AlignTop);
  // This page and the update page give their margins in pixels, where the others leave the sides
  // and the bottom to the style. The top is 0 on all pages, which puts the headings at the same
  // height.
  verticalLayout_9->setContentsMargins(12, 0, 12, 12);
  label_5 = Heading(uninstallSettings, verticalLayout_9, "label_5", "line_6");
  uninstallButton = Make<QPushButton>(uninstallSettings, "uninstallButton");
  verticalLayout_9->addLayout(Centered("horizontalLayout_3", uninstallButton));
  verticalLayout_9->addItem(VerticalSpacer());
  stackedWidget->addWidget(uninstallSettings);

  // Updates
  updateSettings = Make<QWidget>(nullptr, "updateSettings");
  auto* verticalLayout_8 = MakeLayout<QVBoxLayout>(updateSettings, "verticalLayout_8");
  verticalLayout_8->setAlignment(Qt::AlignTop);
  verticalLayout_8->setContentsMargins(12, 0, 12, 12);
  label_4 = Heading(updateSettings, verticalLayout_8, "label_4", "line_8");
  autoUpdateCheckbox = Make<QCheckBox>(updateSettings, "autoUpdateCheckbox");
  verticalLayout_8->addWidget(autoUpdateCheckbox);
  betaEnrollCheckbox = Make<QCheckBox>(updateSettings, "betaEnrollCheckbox");
  verticalLayout_8->addWidget(betaEnrollCheckbox);
  // Keeps the environment, the channel and the screen sharing option in one box, so they can be
  // hidden together. Nothing hides the box here.
  developerOptions = Make<QGroupBox>(updateSettings, "developerOptions");
  developerOptions->setAlignment(Qt::AlignCenter);
  developerOptions->setFlat(false);
  developerOptions->setCheckable(false);
  auto* formLayout_6 = MakeLayout<QFormLayout>(developerOptions, "formLayout_6");
  formLayout_6->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  formLayout_6->setLabelAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
  formLayout_6->setFormAlignment(Qt::AlignCenter);
  formLayout_6->setVerticalSpacing(0);
  formLayout_6->setContentsMargins(0, 0, 0, 1);
  cloudEnvLabel = Make<QLabel>(developerOptions, "cloudEnvLabel");
  formLayout_6->setWidget(0, QFormLayout::LabelRole, cloudEnvLabel);
  cloudEnvCombo = Make<QComboBox>(developerOptions, "cloudEnvCombo");
  // Four entries without text again, named by index in retranslateUi; the channel box below is
  // filled in the same way.
  for (int i = 0; i < 4; ++i) cloudEnvCombo->addItem(QString());
  formLayout_6->setWidget(0, QFormLayout::FieldRole, cloudEnvCombo);
  label_8 = Make<QLabel>(developerOptions, "label_8");
  formLayout_6->setWidget(1, QFormLayout::LabelRole, label_8);
  updateTypeCombo = Make<QComboBox>(developerOptions, "updateTypeCombo");
  for (int i = 0; i < 4; ++i) updateTypeCombo->addItem(QString());
  formLayout_6->setWidget(1, QFormLayout::FieldRole, updateTypeCombo);
  label_7 = Make<QLabel>(developerOptions, "label_7");
  // Goes into row 3 although the row before it is 1. The form adds an empty row 2 in between.
  formLayout_6->setWidget(3, QFormLayout::LabelRole, label_7);
  acceptScreenSharingRequestsCheckbox =
      Make<QCheckBox>(developerOptions, "acceptScreenSharingRequestsCheckbox");
  formLayout_6->setWidget(3, QFormLayout::FieldRole, acceptScreenSharingRequestsCheckbox);
  verticalLayout_8->addWidget(developerOptions);
  verticalLayout_8->addWidget(Line(updateSettings, "line_9"));
  updateCheckButton = Make<QPushButton>(updateSettings, "updateCheckButton");
  auto* horizontalLayout_6 = Centered("horizontalLayout_6", updateCheckButton);
  // Centered returns the row with default margins; they are adjusted here before the row joins the
  // page.
  horizontalLayout_6->setContentsMargins(0, 0, -1, -1);
  verticalLayout_8->addLayout(horizontalLayout_6);
  whatsNewButton = Make<QPushButton>(updateSettings, "whatsNewButton");
  auto* horizontalLayout_9 = Centered("horizontalLayout_9", whatsNewButton);
  horizontalLayout_9->setSpacing(0);
  horizontalLayout_9->setContentsMargins(-1, 0, -1, -1);
  verticalLayout_8->addLayout(horizontalLayout_9);
  verticalLayout_8->addItem(VerticalSpacer());
  stackedWidget->addWidget(updateSettings);

  // Added after the list, so the stack stands to its right. Both were created with the dialog as
  // parent, and the layout only places them.
  horizontalLayout->addWidget(stackedWidget);
  verticalLayout_10->addLayout(horizontalLayout);

  UseAgentFont(dialog);
  // Must follow the creation of all pages, since it uses their pointers without a null check.
  retranslateUi(dialog);
  // Index 1 is the configuration page. The others are general 0, advanced 2, network 3,
  // diagnostics 4, uninstall 5 and updates 6, in the order of the addWidget calls, so moving a
  // page block changes what is shown first.
  stackedWidget->setCurrentIndex(1);
  // Connects the dialog's slots named on_<object>_<signal> to the children with these object
  // names. It runs after the pages have joined the stack, because before that they are not among
  // the dialog's children.
  QMetaObject::connectSlotsByName(dialog);
}

// Overwrites the texts and can be called again when the language changes. The combo boxes keep
// their selection, since only the item texts are replaced, but the five diagnostic values go back
// to "..." and must be filled again afterwards.
void Ui_SettingsWindow::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr("Settings"));
  labelTeamManageSettings->setText(Tr("Settings are managed by your team's administrator"));

  generalLabel->setText(Tr("General Settings"));
  computerNameLabel_2->setText(Tr("This computer's name:"));
  computerNameChangeDashboard->setText(
      Tr("Visit your team's dashboard to change this computer's name"));
  computerNameChangeDisclaimer->setText(
      Tr("Changes to name will not affect exisiting connection settings"));
  autoStartCheckbox->setText(Tr("Start Zarn Desktop when my computer starts"));
  sendFeedbackCheckbox->setToolTip(
      Tr("Sends anonymous crash reports to help improve Zarn Desktop. Your personal information "
         "is never sent."));
  sendFeedbackCheckbox->setText(Tr("Send anonymous crash reports"));
  configWizardGroup->setTitle(QString());
  label_2->setText(Tr("Configure RDP or Morva:"));
  configWizardButton->setText(Tr("Configuration Wizard"));

  configLabel->setText(Tr("Configuration"));
  resetSettingsLabel->setText(Tr("Reset settings to factory defaults:"));
  resetConfigButton->setText(Tr("Reset Settings"));
  prepareSettingsLabel->setText(Tr("Prepare to run on cloned machine:"));
  cloneConfigButton->setText(Tr("Prepare For Cloning"));

  // The information and help pages of the web site the host is pointed at.
  const QString site =
      QString::fromStdString(zarn::CloudEnvironmentConfig::Instance().Get().webAppUrl);
  serversLabel->setText(Tr("Advanced"));
  rtcGroup->setTitle(Tr("Morva Remote Desktop"));
  rtcLocalCheckbox->setText(Tr("Enable Manual Connections"));
  fingerprintButton->setText(Tr("View Fingerprint"));
  copyLaunchUrlButton->setToolTip(
      Tr("Copy a launch URL to safely connect to this machine via Cloudless Morva."));
  copyLaunchUrlButton->setText(Tr("Copy Launch URL"));
  rtcLocalPortLabel->setToolTip(
      Tr("The port that Zarn Rezuziv Irizora will listen on for manual Morva connections"));
  rtcLocalPortLabel->setText(Tr("Port:"));
  rtcAudioDeviceLabel->setToolTip(
      Tr("The audio capture device that Zarn Rezuziv Irizora will "
         "use to stream audio from the machine"));
  rtcAudioDeviceLabel->setText(Tr("Audio Capture Device:"));
  rtcChangeOutputDeviceCheckbox->setToolTip(
      Tr("Automatically changes the system audio output device when a user connects to the "
         "machine and then resets it back when the user disconnects"));
  rtcChangeOutputDeviceCheckbox->setText(Tr("Change Audio Device"));
  usbRedirectionCheckbox->setToolTip(
      Tr("Allow connected users to redirect USB devices from their computer to this machine over "
         "Morva Remote Desktop."));
  usbRedirectionCheckbox->setText(Tr("Enable USB redirection"));
  // The path is appended directly to webAppUrl, so a single slash results only if that address
  // ends without one. The address is read on each call, and a later change of the configuration
  // reaches the links with the next call.
  rtcLearnMoreLink->setText(Link(site + QString::fromLatin1("/redir/morvainfo"),
                                 Tr("Learn more about Morva Remote Desktop")));
  rdpGroup->setTitle(Tr("RDP Server"));
  rdpPortLabel->setText(Tr("Port:"));
  vncGroup->setTitle(Tr("VNC Server"));
  vncPortLabel->setText(Tr("Port:"));

  networkLabel->setText(Tr("Network Settings"));
  groupBox_2->setTitle(Tr("Proxy Settings"));
  proxyTypeLabel->setText(Tr("Type"));
  // The position is the item index in proxyTypeCombo: 0 is Auto and 3 is SOCKS5. Reordering the
  // names changes what an index stands for, and a fifth name needs a fifth entry in setupUi.
  const char* proxyTypes[] = {"Auto", "None", "HTTPS", "SOCKS5"};
  for (int i = 0; i < 4; ++i) proxyTypeCombo->setItemText(i, Tr(proxyTypes[i]));
  proxyAddressLabel->setText(Tr("Address"));
  // Shown only while the field is empty; text() doesn't return it.
  proxyAddressEdit->setPlaceholderText(Tr("address:port"));
  proxyAddressErrorLabel->setText(Tr("Address must be address:port i.e. myproxy.com:80"));
  proxyUsernameLabel->setText(Tr("Username"));
  proxyUsernameEdit->setPlaceholderText(Tr("Optional"));
  proxyPasswordLabel->setText(Tr("Password"));
  proxyPasswordEdit->setPlaceholderText(Tr("Optional"));
  proxyApplyButton->setText(Tr("Apply"));
  // The button reads Cancel while its object name says reset, and slots are bound by the object
  // name.
  proxyResetButton->setText(Tr("Cancel"));
  proxyDefaultsButton->setText(Tr("Use Defaults"));

  label->setText(Tr("Diagnostics"));
  hostNameLabel->setText(Tr("Host Name:"));
  label_6->setText(Tr("Machine ID:"));
  ipLabel->setText(Tr("IP Address:"));
  userLabel->setText(Tr("User Name:"));
  versionLabel->setText(Tr("Version:"));
  // The dots hold the place until the real values are set. They are the same in every language, so
  // they don't go through Tr.
  for (QLabel* value :
       {hostNameValueLabel, machineIdValue, ipValueLabel, userValueLabel, versionValueLabel})
    value->setText(QString::fromLatin1("..."));
  macOSPermissionCheckGroup->setTitle(QString());
  checkMacPermissionsButton->setText(Tr("Check macOS Permissions..."));
  label_3->setText(Tr("Troubleshooting? Check your macOS permissions."));
  logsButton->setText(Tr("Diagnostic Logs..."));
  supportLink->setText(Link(site + QString::fromLatin1("/redir/support"),
                            Tr("Need help? Click here to visit the support website")));

  label_5->setText(Tr("Uninstall"));
  uninstallButton->setText(Tr("Uninstall Zarn Rezuziv Irizora"));

  label_4->setText(Tr("Updates"));
  autoUpdateCheckbox->setToolTip(
      Tr("Checks and installs updates automatically. Recommended for most users."));
  autoUpdateCheckbox->setText(Tr("Install Updates Automatically (Recommend)"));
  betaEnrollCheckbox->setText(Tr("Install Beta Updates"));
  developerOptions->setTitle(Tr("Develoepr Options"));
  cloudEnvLabel->setText(Tr("Environment:"));
  // Index 0 is Production and index 3 is Localhost, matching the four entries made in setupUi.
  const char* environments[] = {"Production", "Staging", "Dev", "Localhost"};
  for (int i = 0; i < 4; ++i) cloudEnvCombo->setItemText(i, Tr(environments[i]));
  label_8->setText(Tr("Update Channel:"));
  // Index 0 is named Production here as well, but it means an update channel and is independent of
  // the environment chosen above.
  const char* channels[] = {"Production", "Beta", "Alpha", "Canary"};
  for (int i = 0; i < 4; ++i) updateTypeCombo->setItemText(i, Tr(channels[i]));
  label_7->setText(Tr("Accept Screen Share 3hrs"));
  // The caption stands in label_7 in the label column, so the check box itself carries no text.
  acceptScreenSharingRequestsCheckbox->setText(QString());
  updateCheckButton->setText(Tr("Check For Updates..."));
  whatsNewButton->setText(Tr("What's New..."));
}
