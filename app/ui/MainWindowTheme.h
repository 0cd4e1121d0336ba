#pragma once

#include <QFont>
#include <optional>

class QMainWindow;
class Ui_MainWindow;
class ThemeColors;

// Recolours the main window's form from `theme` and turns the settings and permission buttons
// into icon buttons drawn in `iconFont`. Without the icon font the buttons keep their letters.
// Every style sheet is replaced, so applying it again gives the same window.
void ApplyMainWindowTheme(QMainWindow* window, const Ui_MainWindow& ui, const ThemeColors& theme,
                          const std::optional<QFont>& iconFont);

// The window's fonts once the form is built: the two titles at 16 points, the link at 14, and
// every other widget of the form's family at 10; the text buttons then fit their texts.
void SetMainWindowFonts(QMainWindow* window, const Ui_MainWindow& ui);
