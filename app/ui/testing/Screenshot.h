#pragma once

#include <gtest/gtest.h>

#include <string>

class QWidget;

namespace zarn::test {

// Grabs `widget` (also when it is not shown) and compares it with the reference picture
// app/ui/testdata/screenshots/<name>.png: the sizes must be equal, and no more than 0.5 % of
// the pixels may differ by more than 8 in any channel. A mismatch writes the grabbed picture and
// a difference picture (changed pixels in red over a faded copy) beside the test's working
// directory and names both in the failure. With ZARN_UI_UPDATE_REFERENCES=1 the grab replaces
// the reference instead (look at it before committing it).
::testing::AssertionResult GrabAndCompare(QWidget* widget, const std::string& name);

}  // namespace zarn::test
