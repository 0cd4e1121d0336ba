/*
 * Turns a set of theme colours into Qt style sheets and puts them on the widgets of the main
 * window's form. Templates with numbered markers are filled by QString::arg, those with named
 * colours by ThemeColors::FormatStyleSheet. A separate function sets point sizes and changes no
 * colours. Neither function keeps state of its own: the outcome lives in the widgets.
 */
#include "MainWindowTheme.h"

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>

#include "ThemeColors.h"
#include "Ui_MainWindow.h"

namespace {

constexpr char kButtonTemplate[] =
    "QPushButton {   color: %1;    border: 1px solid %4;}QPushButton:hover {   "
    "background-color: %2;}QPushButton:pressed {   background-color: %3;}";
constexpr char kWindowTemplate[] = "#centralwidget { background-color: %1; }";
constexpr char kLabelTemplate[] = "color: %1";
// Doubled braces are the sheet's own braces and single ones enclose a theme colour's name, so a
// rule added here must double its braces too.
constexpr char kListTemplate[] =
    "QListWidget::item:selected {{   background-color: none;   border: 0px solid rgba(0, 0, 0, "
    "0.5);}}QListView::item:hover {{   background-color: none;   border: 0px solid rgba(0, 0, "
    "0, 0.5);}}QListView::item:selected:active {{   background-color: none;   border: 0px "
    "solid rgba(0, 0, 0, 0.5);}}QScrollBar {{       width: 6px;       background: "
    "{windowBack};       border-radius: 3px;}}QScrollBar::handle {{       background: "
    "{textDisabled};       border-radius: 3px;}}QScrollBar::add-line {{       border:none;    "
    "   background: none;}}QScrollBar::sub-line {{       border:none;       background: none;}}";
constexpr char kLinkTemplate[] =
    "border: 1px solid  {sharingLinkOutline};color: {sharingLink};background-color: "
    "{sharingLinkBack};border-radius: 4px;";

// Both codes lie in Unicode's private use area, so they give a picture only in a font that defines
// one there.
constexpr ushort kCogGlyph = 0xF013;
constexpr ushort kWarningGlyph = 0xF071;

// Each arg() call replaces the lowest numbered marker left, so the order of the calls must follow
// the template: text, hover, pressed, then border. The border gets the window's background colour
// and so blends in with it.
QString ButtonStyle(const ThemeColor& fore, const ThemeColors& theme) {
  return QString::fromLatin1(kButtonTemplate)
      .arg(fore.ToStyleSheetColor())
      .arg(theme[ThemeColors::iconButtonHoverBack].ToStyleSheetColor())
      .arg(theme[ThemeColors::iconButtonPressedBack].ToStyleSheetColor())
      .arg(theme[ThemeColors::windowBack].ToStyleSheetColor());
}

void StyleIconButton(QPushButton* button, ushort glyph, const ThemeColor& fore,
                     const ThemeColors& theme, const std::optional<QFont>& iconFont) {
  button->setMinimumSize(32, 32);
  button->setFlat(true);
  // A glyph in a font that lacks it draws an empty box: the form's letter says more.
  if (iconFont) {
    button->setFont(*iconFont);
    button->setText(QString(QChar(glyph)));
  }
  button->setStyleSheet(ButtonStyle(fore, theme));
}

void SetLabelColor(QWidget* widget, const ThemeColor& color) {
  widget->setStyleSheet(QString::fromLatin1(kLabelTemplate).arg(color.ToStyleSheetColor()));
}

}  // namespace

void ApplyMainWindowTheme(QMainWindow* window, const Ui_MainWindow& ui, const ThemeColors& theme,
                          const std::optional<QFont>& iconFont) {
  // A copy, so the lower alpha reaches the settings buttons only; the text buttons below read
  // iconButtonFore from the theme unchanged.
  ThemeColor settingsFore = theme[ThemeColors::iconButtonFore];
  settingsFore.alpha = 0.65;
  for (QPushButton* button : {ui.settingsButton, ui.settingsButton_2, ui.settingsButton_3})
    StyleIconButton(button, kCogGlyph, settingsFore, theme, iconFont);
  StyleIconButton(ui.accessibilityPromptMacButton, kWarningGlyph, ThemeColor{0.75, 0.75, 0, 1},
                  theme, iconFont);

  const QString textButtons = ButtonStyle(theme[ThemeColors::iconButtonFore], theme);
  for (QPushButton* button :
       {ui.addUsersButton, ui.addUserButton, ui.copyShortLinkButton, ui.retryShortLinkButton})
    button->setStyleSheet(textButtons);

  window->setStyleSheet(
      QString::fromLatin1(kWindowTemplate).arg(theme[ThemeColors::windowBack].ToStyleSheetColor()));

  for (QLabel* label : {ui.shareDesktopLabel, ui.accessComputerLabel})
    SetLabelColor(label, theme[ThemeColors::textPrimary]);
  for (QLabel* label : {ui.shareDesktopDescLabel, ui.accessComputerNoContactDescLabel,
                        ui.accessComputerDescLabel, ui.connectingLabel, ui.connectingLabel_2})
    SetLabelColor(label, theme[ThemeColors::textSecondary]);

  ui.contactsList->setStyleSheet(theme.FormatStyleSheet(kListTemplate));
  ui.contactsList->viewport()->setAutoFillBackground(false);
  QPalette palette = ui.contactsList->palette();
  // The selection colour becomes the window's background, so a selected row does not stand out
  // where the palette draws it.
  const ThemeColor& back = theme[ThemeColors::windowBack];
  palette.setColor(QPalette::Highlight,
                   QColor::fromRgbF(back.red, back.green, back.blue, back.alpha));
  ui.contactsList->setPalette(palette);

  SetLabelColor(ui.verticalDivder, theme[ThemeColors::textDisabled]);
  ui.sharingLinkLabel->setStyleSheet(theme.FormatStyleSheet(kLinkTemplate));
}

void SetMainWindowFonts(QMainWindow* window, const Ui_MainWindow& ui) {
  QFont title = ui.shareDesktopLabel->font();
  title.setPointSize(16);
  ui.shareDesktopLabel->setFont(title);
  ui.accessComputerLabel->setFont(title);
  QFont link = ui.sharingLinkLabel->font();
  link.setPointSize(14);
  ui.sharingLinkLabel->setFont(link);
  QFont body = ui.accessComputerDescLabel->font();
  body.setPointSize(10);
  // Only widgets in the body font's family change, which leaves a button in an icon font of
  // another family as it is. The two titles and the link are passed over, or this loop would bring
  // their 16 and 14 points down to 10.
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (widget == ui.shareDesktopLabel || widget == ui.accessComputerLabel ||
        widget == ui.sharingLinkLabel)
      continue;
    if (widget->font().family() == body.family()) widget->setFont(body);
  }
  // Comes last because adjustSize measures the text in the font the button has at that moment.
  for (QPushButton* button : {ui.copyShortLinkButton, ui.addUserButton, ui.addUsersButton})
    button->adjustSize();
}
