/*
 * Tests the generated form and its theming on a plain QMainWindow, with no service, tray or
 * sharing link involved. Two tests pin what setupUi creates: names, classes, places, pages and
 * texts. The other two run ApplyMainWindowTheme over that form, with and without the icon font,
 * and read the results back from the widgets. Style sheets are compared as literal text, so a
 * changed default colour or even a changed space in a template fails here. The widgets need a
 * QApplication before a fixture is constructed.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>

#include "IconFont.h"
#include "MainWindowTheme.h"
#include "ThemeColors.h"
#include "Ui_MainWindow.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace {

// googletest makes a new fixture for each test, so a theme applied in one cannot leak into
// another. The widgets are children of window_ and go with it.
class MainWindowFormTest : public ::testing::Test {
 protected:
  void SetUp() override { ui_.setupUi(&window_); }

  QMainWindow window_;
  Ui_MainWindow ui_;
};

// Widgets are looked up by object name because MainWindow's on_name_signal slots depend on exactly
// these names.
TEST_F(MainWindowFormTest, BuildsEveryWidgetByNameClassAndPlace) {
  struct Case {
    const char* name;
    const char* className;
    QRect geometry;  // empty: not checked (pages, the central widget)
  };
  const Case cases[] = {
      {"centralwidget", "QWidget", {}},
      {"pageStack", "QStackedWidget", {0, 0, 700, 580}},
      {"mainPage", "QWidget", {}},
      {"shareDesktopLabel", "QLabel", {370, 20, 311, 31}},
      {"accessComputerLabel", "QLabel", {20, 20, 311, 31}},
      {"settingsButton", "QPushButton", {660, 0, 32, 32}},
      {"shareDesktopDescLabel", "QLabel", {370, 60, 311, 111}},
      {"contactListStack", "QStackedWidget", {9, 50, 341, 351}},
      {"noContactsPage", "QWidget", {}},
      {"accessComputerNoContactDescLabel", "QLabel", {10, 10, 311, 111}},
      {"addUserButton", "QPushButton", {10, 140, 171, 16}},
      {"contactsAvailablePage", "QWidget", {}},
      {"contactsList", "QListWidget", {10, 180, 311, 131}},
      {"addUsersButton", "QPushButton", {10, 330, 161, 20}},
      {"accessComputerDescLabel", "QLabel", {10, 10, 311, 161}},
      {"sharingLinkLabel", "QLabel", {370, 190, 311, 51}},
      {"copyShortLinkButton", "QPushButton", {480, 250, 91, 21}},
      {"retryShortLinkButton", "QPushButton", {480, 250, 91, 21}},
      {"verticalDivder", "QFrame", {340, -110, 21, 591}},
      {"accessibilityPromptMacButton", "QPushButton", {620, 0, 32, 32}},
      {"connectingPage", "QWidget", {}},
      {"connectingLabel", "QLabel", {210, 70, 280, 20}},
      {"settingsButton_2", "QPushButton", {650, 0, 32, 32}},
      {"connectingToBGServicePage", "QWidget", {}},
      {"connectingLabel_2", "QLabel", {210, 70, 280, 20}},
      {"cloudConnectionDisabledPage", "QWidget", {}},
      {"cloudConnectionDisabledLabel", "QLabel", {10, 70, 681, 20}},
      {"settingsButton_3", "QPushButton", {650, 0, 32, 32}},
  };
  for (const Case& c : cases) {
    QWidget* widget = window_.findChild<QWidget*>(QString::fromLatin1(c.name));
    // Stops the test at a missing widget, since the next lines dereference the pointer.
    ASSERT_NE(widget, nullptr) << c.name;
    // Compares the exact class: a subclass of QLabel declaring its own Q_OBJECT would fail.
    EXPECT_STREQ(widget->metaObject()->className(), c.className) << c.name;
    // A row ending in {} has a rectangle of zero width and height, which isNull reports, so its
    // place is left to the layout and not compared.
    if (!c.geometry.isNull()) {
      EXPECT_EQ(widget->geometry(), c.geometry) << c.name;
    }
  }
  EXPECT_EQ(window_.objectName(), "MainWindow");
  // The page stack is 580 high, 170 more than the window's 410, so the window's size decides how
  // much of a page is visible.
  EXPECT_EQ(window_.size(), QSize(700, 410));
  EXPECT_EQ(window_.centralWidget(), ui_.centralwidget);
  // This is the form's own starting page; MainWindow switches to connectingPage in its
  // constructor.
  EXPECT_EQ(ui_.pageStack->currentWidget(), ui_.mainPage);
  EXPECT_EQ(ui_.contactListStack->currentWidget(), ui_.contactsAvailablePage);
  const QWidget* pages[] = {ui_.mainPage, ui_.connectingPage, ui_.connectingToBGServicePage,
                            ui_.cloudConnectionDisabledPage};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ui_.pageStack->widget(i), pages[i]) << i;
}

// The %1 and %2 placeholders must survive setupUi untouched, because MainWindow copies these texts
// as templates.
TEST_F(MainWindowFormTest, SetsTheTextsAndTheMoreInfoLink) {
  EXPECT_EQ(window_.windowTitle(), "Zarn Rezuziv Irizora");
  EXPECT_EQ(ui_.shareDesktopLabel->text(), "Share your screen");
  EXPECT_EQ(ui_.accessComputerLabel->text(), "Access this %1 from anywhere");
  EXPECT_EQ(ui_.copyShortLinkButton->text(), "Copy Link");
  EXPECT_EQ(ui_.retryShortLinkButton->text(), "Retry");
  EXPECT_EQ(ui_.connectingLabel_2->text(), "Initializing...");
  EXPECT_EQ(ui_.cloudConnectionDisabledLabel->text(), "Cloud connections are disabled.");
  EXPECT_FALSE(ui_.cloudConnectionDisabledLabel->isEnabled());
  for (QPushButton* button : {ui_.settingsButton, ui_.settingsButton_2, ui_.settingsButton_3}) {
    // A plain letter is what the user sees if the icon font is missing.
    EXPECT_EQ(button->text(), "S");
    EXPECT_EQ(button->toolTip(), "Settings");
  }
  EXPECT_EQ(ui_.accessibilityPromptMacButton->text(), "A");
  EXPECT_TRUE(ui_.shareDesktopDescLabel->text().endsWith("\n\nStart by sharing the link below:"));
  const QString desc = ui_.accessComputerDescLabel->text();
  // Only the end of the address is checked, up to the closing quote of the attribute, so the host
  // in front of it can change freely.
  EXPECT_TRUE(desc.contains("/redir/installviewer\"")) << desc.toStdString();
  EXPECT_TRUE(desc.contains("More Info</span></a><br/><br/>This %1's name is "));
  EXPECT_TRUE(desc.contains("%2</span>. The following users already have remote access:"));
}

TEST_F(MainWindowFormTest, ThemeDrawsIconButtonsAndRecoloursTheWindow) {
  const std::optional<QFont> iconFont = GetFontAwesome(20);
  // Ends the test where the font is missing, since the glyph checks below would have nothing to
  // look at.
  ASSERT_TRUE(iconFont) << "fonts-font-awesome is not installed";
  ApplyMainWindowTheme(&window_, ui_, ThemeColors::Instance(), iconFont);
  const QString cog(QChar(0xF013));
  EXPECT_EQ(ui_.settingsButton->text(), cog);
  // The text alone proves little, as any font can be given the character; this checks that the
  // button's font really has a glyph for it.
  EXPECT_TRUE(QFontMetrics(ui_.settingsButton->font()).inFont(QChar(0xF013)));
  EXPECT_GE(ui_.settingsButton->minimumSize().width(), 32);
  EXPECT_EQ(ui_.settingsButton->styleSheet(),
            "QPushButton {   color: rgba(29,139,241,65%);    border: 1px solid "
            "rgba(255,255,255,100%);}QPushButton:hover {   background-color: "
            "rgba(29,139,241,7.5%);}QPushButton:pressed {   background-color: "
            "rgba(29,139,241,20%);}");
  EXPECT_EQ(ui_.accessibilityPromptMacButton->text(), QString(QChar(0xF071)));
  EXPECT_TRUE(ui_.accessibilityPromptMacButton->styleSheet().startsWith(
      "QPushButton {   color: rgba(191,191,0,100%);"));
  EXPECT_EQ(window_.styleSheet(), "#centralwidget { background-color: rgba(255,255,255,100%); }");
  EXPECT_EQ(ui_.shareDesktopLabel->styleSheet(), "color: rgba(0,0,0,75%)");
  EXPECT_EQ(ui_.connectingLabel_2->styleSheet(), "color: rgba(0,0,0,50%)");
  EXPECT_EQ(ui_.sharingLinkLabel->styleSheet(),
            "border: 1px solid  rgba(0,0,0,50%);color: rgba(0,0,0,75%);background-color: "
            "rgba(240,240,240,100%);border-radius: 4px;");

  // A second, changed theme replaces every style: the list's scroll bar follows it.
  auto colors = ThemeColors::Defaults();
  // Components run from 0 to 1: blue {0, 0, 1, 1} must come out as rgba(0,0,255,100%), with the
  // alpha as a percentage.
  colors[ThemeColors::windowBack] = {0, 0, 1, 1};
  colors[ThemeColors::textDisabled] = {1, 0, 0, 1};
  ThemeColors changed(colors);
  // Applied to the same widgets on purpose, to show that the new styles replace the old ones.
  ApplyMainWindowTheme(&window_, ui_, changed, iconFont);
  const QString list = ui_.contactsList->styleSheet();
  EXPECT_TRUE(list.contains("QScrollBar {       width: 6px;       background: rgba(0,0,255,100%);"))
      << list.toStdString();
  EXPECT_TRUE(list.contains("QScrollBar::handle {       background: rgba(255,0,0,100%);"));
  // Leftover double braces would mean that a placeholder in the list's style template was never
  // filled in.
  EXPECT_FALSE(list.contains("{{"));
  // The highlight takes the window's background colour, here the changed blue, so it has to follow
  // the theme as well.
  EXPECT_EQ(ui_.contactsList->palette().color(QPalette::Highlight), QColor(0, 0, 255));
  EXPECT_FALSE(ui_.contactsList->viewport()->autoFillBackground());
}

TEST_F(MainWindowFormTest, WithoutTheIconFontButtonsKeepTheirLettersAndOneErrorIsLogged) {
  // Must exist before the registration below, or the error it logs would be missed.
  zarn::test::ScopedLogCapture capture;
  EXPECT_FALSE(RegisterIconFontFamily("ZarnNoSuchIconFont"));
  int errors = 0;
  // Lines of other levels are ignored, so extra informational logging does not break the count.
  for (const auto& line : capture->Lines())
    if (line.level == zarn::Logger::Error) ++errors;
  EXPECT_EQ(errors, 1);
  // nullopt is how a missing icon font reaches the theme code, the same value ApplyTheme passes on
  // when the lookup finds nothing.
  ApplyMainWindowTheme(&window_, ui_, ThemeColors::Instance(), std::nullopt);
  EXPECT_EQ(ui_.settingsButton->text(), "S");
  EXPECT_EQ(ui_.accessibilityPromptMacButton->text(), "A");
  // Still themed and sized.
  EXPECT_TRUE(
      ui_.settingsButton->styleSheet().startsWith("QPushButton {   color: rgba(29,139,241,65%);"));
  // The minimum of 32 is the same as with the icon font, so the buttons do not shrink around a
  // letter.
  EXPECT_GE(ui_.settingsButton->minimumSize().height(), 32);
}

}  // namespace
