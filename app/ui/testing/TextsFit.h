#pragma once

#include <QStringList>

class QWidget;

namespace zarn::test {

// The texts of `window` a person cannot read whole: every label, button, check box and list row
// that `window` would show, whose text needs more room than its widget has, or whose widget is
// partly outside `window` (widgets wholly outside are not drawn and not counted). A list must
// show all its rows unless it scrolls per pixel (the forms' lists that are made to scroll). Each
// entry names the widget, its text, and the room needed and given. Lays `window` out first.
QStringList CutTexts(QWidget* window);

}  // namespace zarn::test
