/*
 * Builds the main window's widget tree at fixed pixel positions and fills in its texts. setupUi
 * puts four pages into pageStack; the first of them holds a second stack, contactListStack, with
 * one page for an empty user list and one for a filled list. The order of the addWidget calls
 * fixes the page indexes used at the end of setupUi. retranslateUi writes through the widget
 * pointers, so it runs once all of them are set, and the slots are bound last because they are
 * found by object name.
 */
#include "Ui_MainWindow.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>

#include "AgentFont.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace {

// Makes a W as a child of `parent`, which deletes it later. The position is relative to the parent
// and in pixels; no layout moves the widget afterwards, so a longer translated text has to fit the
// size given here.
template <typename W, typename P>
W* Make(P* parent, const char* name, int x, int y, int width, int height) {
  W* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(QRect(x, y, width, height));
  return widget;
}

// The page has no parent yet. The addWidget call on a stack makes the stack its owner, so each
// page made here must be added to one.
QWidget* MakePage(const char* name) {
  QWidget* page = new QWidget();
  page->setObjectName(QString::fromLatin1(name));
  return page;
}

// Changes a copy of the widget's font and sets it back, which keeps the family and the other
// attributes. A negative weight leaves the weight alone; on QFont's scale used here 50 is normal
// and 75 is bold.
void SetPointSize(QWidget* widget, int size, int weight = -1) {
  QFont font = widget->font();
  font.setPointSize(size);
  if (weight >= 0) font.setWeight(weight);
  widget->setFont(font);
}

// A 32 by 32 button at the top edge of its page, so only x differs between the callers. At 660 it
// ends at 692, 8 pixels before the right edge of the 700 pixel window.
QPushButton* MakeIconButton(QWidget* parent, const char* name, int x, bool styled) {
  QPushButton* button = Make<QPushButton>(parent, name, x, 0, 32, 32);
  if (styled) button->setStyleSheet(QString());
  button->setFlat(true);
  return button;
}

// Looks the text up in the "MainWindow" context and returns it unchanged when no translation is
// installed.
QString Tr(const char* text) { return QCoreApplication::translate("MainWindow", text, nullptr); }

}  // namespace

void Ui_MainWindow::setupUi(QMainWindow* window) {
  // A name set by the caller beforehand is kept.
  if (window->objectName().isEmpty()) window->setObjectName(QString::fromLatin1("MainWindow"));
  window->resize(700, 410);
  QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  policy.setHorizontalStretch(0);
  policy.setVerticalStretch(0);
  // setSizePolicy replaces the whole policy, so the window's height-for-width flag is carried over
  // first.
  policy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
  window->setSizePolicy(policy);
  window->setStyleSheet(QString());

  centralwidget = new QWidget(window);
  centralwidget->setObjectName(QString::fromLatin1("centralwidget"));
  // The stack is taller than the 410 pixels of the window, and what lies below is cut off. Apart
  // from the divider, the main page's widgets end at 401 (the contact stack, 50 + 351).
  pageStack = Make<QStackedWidget>(centralwidget, "pageStack", 0, 0, 700, 580);
  pageStack->setStyleSheet(QString());
  pageStack->setFrameShadow(QFrame::Sunken);

  mainPage = MakePage("mainPage");
  shareDesktopLabel = Make<QLabel>(mainPage, "shareDesktopLabel", 370, 20, 311, 31);
  SetPointSize(shareDesktopLabel, 20);
  shareDesktopLabel->setStyleSheet(QString::fromLatin1("color: rgba(0, 0, 0, 0.85)"));
  shareDesktopLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
  accessComputerLabel = Make<QLabel>(mainPage, "accessComputerLabel", 20, 20, 311, 31);
  SetPointSize(accessComputerLabel, 20);
  accessComputerLabel->setStyleSheet(QString::fromLatin1("color: rgba(0, 0, 0, 0.85)"));
  accessComputerLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
  settingsButton = MakeIconButton(mainPage, "settingsButton", 660, true);
  shareDesktopDescLabel = Make<QLabel>(mainPage, "shareDesktopDescLabel", 370, 60, 311, 111);
  shareDesktopDescLabel->setStyleSheet(QString::fromLatin1("color: rgba(0, 0, 0, 0.5)"));
  shareDesktopDescLabel->setAlignment(Qt::AlignJustify | Qt::AlignTop);
  shareDesktopDescLabel->setWordWrap(true);

  contactListStack = Make<QStackedWidget>(mainPage, "contactListStack", 9, 50, 341, 351);
  noContactsPage = MakePage("noContactsPage");
  accessComputerNoContactDescLabel =
      Make<QLabel>(noContactsPage, "accessComputerNoContactDescLabel", 10, 10, 311, 111);
  accessComputerNoContactDescLabel->setStyleSheet(QString::fromLatin1("color: rgba(0, 0, 0, 0.5)"));
  accessComputerNoContactDescLabel->setTextFormat(Qt::AutoText);
  accessComputerNoContactDescLabel->setAlignment(Qt::AlignJustify | Qt::AlignTop);
  accessComputerNoContactDescLabel->setWordWrap(true);
  addUserButton = Make<QPushButton>(noContactsPage, "addUserButton", 10, 140, 171, 16);
  addUserButton->setStyleSheet(QString());
  addUserButton->setFlat(true);
  // Index 0 of the inner stack is the page without users; the page with the list follows as index
  // 1.
  contactListStack->addWidget(noContactsPage);

  contactsAvailablePage = MakePage("contactsAvailablePage");
  contactsList = Make<QListWidget>(contactsAvailablePage, "contactsList", 10, 180, 311, 131);
  QFont listFont = contactsList->font();
  listFont.setBold(false);
  listFont.setWeight(50);
  contactsList->setFont(listFont);
  // The selected row gets a fully transparent background, so it looks like the others. The scroll
  // bar is narrowed to 6 pixels and its step buttons are left blank.
  contactsList->setStyleSheet(QString::fromLatin1(
      "QListWidget::item:selected { \n   background: rgba(0,0,0,0);\n   border: 0px solid "
      "rgba(0, 0, 0, 0.5);\n}\n\nQScrollBar {\n   width: 6px;\n   background: "
      "rgba(0,0,0,0.15);\n   border-radius: 3px;\n}\n\nQScrollBar::handle {\n   background: "
      "gray;\n   border-radius: 3px; \n}\n\nQScrollBar::add-line {\n   border:none;\n   "
      "background: none;\n}\n\nQScrollBar::sub-line {\n   border:none;\n   background: "
      "none;\n}"));
  contactsList->setFrameShape(QFrame::NoFrame);
  contactsList->setFrameShadow(QFrame::Plain);
  contactsList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  contactsList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // With sorting off, the rows stay in the order in which they are inserted.
  contactsList->setSortingEnabled(false);
  addUsersButton = Make<QPushButton>(contactsAvailablePage, "addUsersButton", 10, 330, 161, 20);
  addUsersButton->setStyleSheet(QString());
  addUsersButton->setFlat(true);
  accessComputerDescLabel =
      Make<QLabel>(contactsAvailablePage, "accessComputerDescLabel", 10, 10, 311, 161);
  accessComputerDescLabel->setStyleSheet(QString::fromLatin1("color: rgba(0, 0, 0, 0.5)"));
  accessComputerDescLabel->setAlignment(Qt::AlignJustify | Qt::AlignTop);
  accessComputerDescLabel->setWordWrap(true);
  contactListStack->addWidget(contactsAvailablePage);

  sharingLinkLabel = Make<QLabel>(mainPage, "sharingLinkLabel", 370, 190, 311, 51);
  SetPointSize(sharingLinkLabel, 16, 75);
  sharingLinkLabel->setStyleSheet(QString::fromLatin1(
      "border: 1px solid  rgba(0, 0, 0, 0.5);\nbackground-color: rgb(240, 240, 240);\n"
      "border-radius: 4px;"));
  sharingLinkLabel->setAlignment(Qt::AlignCenter);
  // The mouse can select the link's text, so it can be copied by hand as well as with the button
  // below.
  sharingLinkLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
  copyShortLinkButton = Make<QPushButton>(mainPage, "copyShortLinkButton", 480, 250, 91, 21);
  // Takes exactly the place of copyShortLinkButton and, being created later, lies on top of it.
  // Both are visible after setup, so one has to be hidden for the other to be usable.
  retryShortLinkButton = Make<QPushButton>(mainPage, "retryShortLinkButton", 480, 250, 91, 21);
  // The line is drawn in the middle of the 21 pixel wide frame, near x 350, half of the window's
  // width. From -110 to 481 the frame reaches past both edges, so the line crosses the full
  // height.
  verticalDivder = Make<QFrame>(mainPage, "verticalDivder", 340, -110, 21, 591);
  verticalDivder->setStyleSheet(QString::fromLatin1("color: rgba(0, 0, 0, 0.25);"));
  verticalDivder->setFrameShadow(QFrame::Plain);
  verticalDivder->setFrameShape(QFrame::VLine);
  // At 620 it ends at 652, which leaves 8 pixels to the settings button at 660.
  accessibilityPromptMacButton =
      MakeIconButton(mainPage, "accessibilityPromptMacButton", 620, true);
  pageStack->addWidget(mainPage);

  connectingPage = MakePage("connectingPage");
  // A style sheet on the page also applies to its children, so this rule colours settingsButton_2.
  connectingPage->setStyleSheet(
      QString::fromLatin1("QPushButton { color: rgba(0, 0, 255, 0.85); }"));
  connectingLabel = Make<QLabel>(connectingPage, "connectingLabel", 210, 70, 280, 20);
  connectingLabel->setAlignment(Qt::AlignCenter);
  settingsButton_2 = MakeIconButton(connectingPage, "settingsButton_2", 650, false);
  pageStack->addWidget(connectingPage);

  connectingToBGServicePage = MakePage("connectingToBGServicePage");
  connectingLabel_2 =
      Make<QLabel>(connectingToBGServicePage, "connectingLabel_2", 210, 70, 280, 20);
  connectingLabel_2->setAlignment(Qt::AlignCenter);
  pageStack->addWidget(connectingToBGServicePage);

  cloudConnectionDisabledPage = MakePage("cloudConnectionDisabledPage");
  cloudConnectionDisabledLabel =
      Make<QLabel>(cloudConnectionDisabledPage, "cloudConnectionDisabledLabel", 10, 70, 681, 20);
  // Disabling the label makes the style draw its text greyed.
  cloudConnectionDisabledLabel->setEnabled(false);
  cloudConnectionDisabledLabel->setAlignment(Qt::AlignCenter);
  settingsButton_3 = MakeIconButton(cloudConnectionDisabledPage, "settingsButton_3", 650, false);
  pageStack->addWidget(cloudConnectionDisabledPage);

  window->setCentralWidget(centralwidget);
  UseAgentFont(window);
  retranslateUi(window);
  // Index 0 is mainPage; connectingPage is 1, connectingToBGServicePage 2 and
  // cloudConnectionDisabledPage 3. A page added in between would shift these numbers.
  pageStack->setCurrentIndex(0);
  contactListStack->setCurrentIndex(1);
  // Binds slots named on_<object>_<signal> by searching the window's children for the object name.
  // The widgets must be named and in the tree by now, and renaming one cuts it off from its slot
  // without a compile error.
  QMetaObject::connectSlotsByName(window);
}

void Ui_MainWindow::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(Tr("Zarn Rezuziv Irizora"));
  shareDesktopLabel->setText(Tr("Share your screen"));
  accessComputerLabel->setText(Tr("Access this %1 from anywhere"));
  for (QPushButton* button : {settingsButton, settingsButton_2, settingsButton_3}) {
    button->setToolTip(Tr("Settings"));
    button->setText(Tr("S"));
  }
  shareDesktopDescLabel->setText(
      Tr("Collaborate with friends by sharing your screen. Friends will be able to see your "
         "screen and interact using their mouse and keyboard. Sharing is temporary, can be "
         "terminated anytime and starts with your explicit permission.\n\nStart by sharing the "
         "link below:"));
  accessComputerNoContactDescLabel->setText(
      Tr("Access this %1 from anywhere by adding yourself or a friend as a remote access user. "
         "You can remotely control this %1 by downloading the Zarn Desktop app on the device "
         "you want to connect from and signing into that account.\n\nStart by clicking the "
         "link below:"));
  addUserButton->setToolTip(Tr("Adds a remote access user"));
  addUserButton->setText(Tr("Add a remote access user"));
  addUsersButton->setToolTip(QString());
  addUsersButton->setText(Tr("Add another remote access user"));
  // The viewer download page of the web application the host is pointed at.
  const QString moreInfo =
      QString::fromStdString(zarn::CloudEnvironmentConfig::Instance().Get().webAppUrl) +
      QString::fromLatin1("/redir/installviewer");
  // The address goes in after the translation and through replace(), because arg() would put it at
  // %1, which is kept for a later value along with %2. Escaping keeps a quote or an ampersand in
  // the address from breaking the href attribute.
  accessComputerDescLabel->setText(
      Tr("<html><head/><body><p>Access this %1 from anywhere by adding yourself or a friend as a "
         "remote access user. You can remotely control this %1 by downloading the Zarn Desktop "
         "app on the device you want to connect from and signing into that account. <a "
         "href=\"@MOREINFO@\"><span style=\" text-decoration: underline; "
         "color:#007af4;\">More Info</span></a><br/><br/>This %1's name is <span style=\" "
         "font-weight:600; text-decoration: underline;\">%2</span>. The following users already "
         "have remote access:</p></body></html>")
          .replace(QString::fromLatin1("@MOREINFO@"), moreInfo.toHtmlEscaped()));
  sharingLinkLabel->setText(Tr("TextLabel"));
  copyShortLinkButton->setText(Tr("Copy Link"));
  retryShortLinkButton->setText(Tr("Retry"));
  accessibilityPromptMacButton->setToolTip(
      Tr("Zarn Rezuziv Irizora does not have permission to control this computer. Click here "
         "to give permission."));
  accessibilityPromptMacButton->setText(Tr("A"));
  connectingLabel->setText(Tr("Connecting to Zarn Desktop's cloud service..."));
  connectingLabel_2->setText(Tr("Initializing..."));
  cloudConnectionDisabledLabel->setText(Tr("Cloud connections are disabled."));
}
