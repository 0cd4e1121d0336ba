/*
 * Checks both outcomes of ApplyPackedCaptureLayout on screens built by one helper: lists it must
 * refuse come back identical, and lists it packs get new capture positions while sizes, desktop
 * positions and record order stay. The packed cases list their screens out of desktop order, so a
 * mix-up between sorted and original indices would show.
 */
#include "zarn/protocol/rtc/screencapture/PackedCaptureLayout.h"

#include <gtest/gtest.h>

#include "zarn/display/screens/VirtualDisplayLayout.h"

namespace zarn {
namespace {

ScreenConfig Screen(std::string id, int32_t x, int32_t y, int32_t w, int32_t h) {
  ScreenConfig s;
  s.id = std::move(id);
  s.capRect = {x, y, w, h};
  // The desktop position starts equal to the capture position, so x and y here also decide the
  // packing order.
  s.localRect = s.capRect;
  s.numPixels = {w, h};
  return s;
}

// The comparisons are strict, so screens that merely share an edge do not overlap.
bool Overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TEST(PackedCaptureLayoutTest, ScreensThatFitOrCannotBePackedKeepTheirPositions) {
  struct Case {
    const char* name;
    std::vector<ScreenConfig> screens;
  };
  // Together 49,920 wide, so the span alone would call for packing; the count is what refuses
  // them.
  std::vector<ScreenConfig> thirteen;
  for (int i = 0; i < 13; ++i)
    thirteen.push_back(Screen(std::to_string(i), i * 3840, 0, 3840, 2160));
  // The zero-size case spans 11,520 and would otherwise be packed. In the last case two 8000-pixel
  // squares need 16,000 in one direction however they are placed.
  const Case cases[] = {
      {"one screen", {Screen("0", 0, 0, 16000, 9000)}},
      {"thirteen screens", thirteen},
      {"two 4K side by side", {Screen("0", 0, 0, 3840, 2160), Screen("1", 3840, 0, 3840, 2160)}},
      {"a zero-size screen",
       {Screen("0", 0, 0, 3840, 2160), Screen("1", 3840, 0, 0, 2160),
        Screen("2", 7680, 0, 3840, 2160)}},
      {"too big even packed", {Screen("0", 0, 0, 8000, 8000), Screen("1", 8000, 0, 8000, 8000)}},
  };
  for (const auto& c : cases) {
    auto screens = c.screens;
    EXPECT_FALSE(ApplyPackedCaptureLayout(screens)) << c.name;
    EXPECT_EQ(screens, c.screens) << c.name;
  }
}

TEST(PackedCaptureLayoutTest, ThreeWideScreensArePackedWithinTheBounds) {
  // 11,520 wide in a row, which is over the 8192 limit.
  std::vector<ScreenConfig> screens = {Screen("2", 7680, 0, 3840, 2160),
                                       Screen("0", 0, 0, 3840, 2160),
                                       Screen("1", 3840, 0, 3840, 2160)};
  ASSERT_TRUE(ApplyPackedCaptureLayout(screens));
  int32_t right = 0, bottom = 0;
  for (size_t i = 0; i < screens.size(); ++i) {
    EXPECT_EQ(screens[i].capRect.width, 3840);
    EXPECT_EQ(screens[i].capRect.height, 2160);
    // The desktop x still matches the input at each index, so neither the records nor their local
    // positions moved.
    EXPECT_EQ(screens[i].localRect.x, i == 0 ? 7680 : i == 1 ? 0 : 3840);
    right = std::max(right, screens[i].capRect.x + screens[i].capRect.width);
    bottom = std::max(bottom, screens[i].capRect.y + screens[i].capRect.height);
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(Overlap(screens[i].capRect, screens[j].capRect));
  }
  EXPECT_LE(right, 8192);
  EXPECT_LE(bottom, 8192);
  // Desktop order decides the packing order: the leftmost screen comes first.
  EXPECT_EQ(screens[1].capRect.x, 0);
  EXPECT_EQ(screens[1].capRect.y, 0);
}

TEST(PackedCaptureLayoutTest, OddSizesArePackedOnePixelLargerAndTiesGoById) {
  // Equal desktop positions: "a" comes before "b".
  // The most compact arrangement stacks them: "a", then "b" below it, then "c".
  std::vector<ScreenConfig> screens = {Screen("b", 0, 0, 3841, 2001), Screen("a", 0, 0, 3841, 2001),
                                       Screen("c", 9000, 0, 3000, 2000)};
  // The desktop spans 12,000, so packing is needed.
  ASSERT_TRUE(ApplyPackedCaptureLayout(screens));
  EXPECT_EQ(screens[1].capRect.x, 0);
  EXPECT_EQ(screens[1].capRect.y, 0);
  EXPECT_EQ(screens[0].capRect.x, 0);
  EXPECT_EQ(screens[0].capRect.y, 2002);  // below "a", packed 2002 high
  // Two packed heights of 2002; without rounding it would be 4002.
  EXPECT_EQ(screens[2].capRect.y, 4004);
  EXPECT_EQ(screens[0].capRect.height, 2001);
}

}  // namespace
}  // namespace zarn
