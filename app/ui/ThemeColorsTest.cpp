/*
 * Checks the text forms of a colour, the filling of templates and the change signal. The first two
 * tests read the process's shared table and expect its default colours, so the test that changes
 * colours works on a table of its own.
 */
#include "ThemeColors.h"

#include <gtest/gtest.h>

namespace {

TEST(ThemeColorsTest, WritesColoursAsCssTextBothWays) {
  struct Case {
    ThemeColor color;
    const char* text;
  };
  const ThemeColors& theme = ThemeColors::Instance();
  // The 127 expected for 0.5 comes from rounding down: 0.5 * 255.99999 is just under 128. The 7.5%
  // row covers an alpha that is no whole percentage.
  const Case cases[] = {
      {theme[ThemeColors::windowBack], "rgba(255,255,255,100%)"},
      {theme[ThemeColors::textDisabled], "rgba(0,0,0,25%)"},
      {theme[ThemeColors::iconButtonFore], "rgba(29,139,241,100%)"},
      {theme[ThemeColors::sharingLinkBack], "rgba(240,240,240,100%)"},
      {theme[ThemeColors::iconButtonHoverBack], "rgba(29,139,241,7.5%)"},
      {{1.0, 0.5, 0.0, 0.5}, "rgba(255,127,0,50%)"},
      {{0.0, 0.0, 0.0, 0.65}, "rgba(0,0,0,65%)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.color.ToCssString(), c.text);
    EXPECT_EQ(c.color.ToStyleSheetColor().toStdString(), c.text);
  }
}

TEST(ThemeColorsTest, FillsNamedPlaceholdersAndUndoublesBraces) {
  const ThemeColors& theme = ThemeColors::Instance();
  EXPECT_EQ(theme.FormatStyleSheet("a {{ x: {windowBack}; y: {windowBack} }} {textDisabled}")
                .toStdString(),
            "a { x: rgba(255,255,255,100%); y: rgba(255,255,255,100%) } rgba(0,0,0,25%)");
  // What is no colour's name stays as written, and so does a lone brace.
  EXPECT_EQ(theme.FormatStyleSheet("{nope} { } {").toStdString(), "{nope} { } {");
}

TEST(ThemeColorsTest, AFilledTableTellsItsObservers) {
  auto colors = ThemeColors::Defaults();
  ThemeColors table(colors);
  int changes = 0;
  // The constructor has already emitted by now, so the single change counted below comes from Set.
  table.SignalChanged.connect([&] { ++changes; });
  colors[ThemeColors::windowBack] = {0, 0, 0, 1};
  table.Set(colors);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(table.FormatStyleSheet("{windowBack}").toStdString(), "rgba(0,0,0,100%)");
}

}  // namespace
