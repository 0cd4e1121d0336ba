#pragma once

#include <gtest/gtest.h>

#include <string>

class QWidget;

namespace zarn::test {

// Grabs `widget` (also when it is not shown) and compares it with the reference picture
// app/ui/testdata/screenshots/<name>.png. The sizes must be equal. A pixel differs when one of its
// channels is off by more than 8. What may differ is measured against what the reference draws
// (its pixels that are not the background colour), so that a small widget that is missing, blank
// or moved fails even in a large window: no more than 1 % of the drawn pixels may differ in the
// whole picture, nor 2 % (at least 3 pixels) inside the rectangle of any visible widget below
// `widget` or inside any 32-pixel square of the picture (where a hidden widget was). A mismatch
// writes the grabbed picture and a difference picture (changed pixels in red over a faded copy)
// beside the test's working directory and names both, and the widget with the most differences, in
// the failure. With ZARN_UI_UPDATE_REFERENCES=1 the grab replaces the reference instead (look at it
// before committing it).
::testing::AssertionResult GrabAndCompare(QWidget* widget, const std::string& name);

}  // namespace zarn::test
