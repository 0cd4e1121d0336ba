/*
 * Checks the fixed-place strategy as plain arithmetic, with no window or event loop: first the
 * position of a single entity for a given bit and text size, then the list a strategy builds from
 * its mask and screens. Entities exist only after SetScreens, and each later call replaces them.
 */
#include "zarn/protocol/rtc/session/watermark/StaticWatermark.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// The origin is not zero, so a forgotten offset shows, and the odd width leaves 801 free, whose
// half is cut to 400.
const WatermarkRect kScreen{100, 50, 1001, 800};
const ZSizeT<int32_t> kText{200, 100};

TEST(StaticWatermark, EachBitHasItsPlace) {
  // left 100, centre 100 + 801 / 2 = 500, right 901; top 50, middle 400, bottom 750.
  const struct {
    int bit;
    WatermarkPoint expected;
  } cases[] = {
      {1, {100, 50}},    {2, {500, 50}},   {4, {901, 50}},   {8, {100, 400}},
      {16, {500, 400}},  {32, {901, 400}}, {64, {100, 750}}, {128, {500, 750}},
      {256, {901, 750}}, {512, {100, 50}}, {3, {100, 50}},
  };
  // 512 and 3 match no single position, so both fall back to the top left.
  for (const auto& c : cases) {
    StaticWatermark::StaticWatermarkEntity entity(kScreen, c.bit);
    EXPECT_EQ(entity.GetPosition(TimeVal(5, 0), kText), c.expected) << "bit " << c.bit;
  }
}

TEST(StaticWatermark, ATextLargerThanItsScreenStartsAtTheScreensEdge) {
  // Unclamped, the right-hand start would be 100 + (1001 - 5000) = -3899.
  const ZSizeT<int32_t> huge{5000, 3000};
  for (int bit = 1; bit <= 256; bit <<= 1) {
    StaticWatermark::StaticWatermarkEntity entity(kScreen, bit);
    EXPECT_EQ(entity.GetPosition(TimeVal(), huge), (WatermarkPoint{100, 50})) << "bit " << bit;
  }
  // Only the axis that does not fit is held at the edge.
  StaticWatermark::StaticWatermarkEntity bottomRight(kScreen, 256);
  EXPECT_EQ(bottomRight.GetPosition(TimeVal(), {200, 3000}), (WatermarkPoint{901, 50}));
}

TEST(StaticWatermark, EntitiesGoScreenByScreenLowestBitFirst) {
  StaticWatermark strategy(1 | 256);
  EXPECT_TRUE(strategy.GetEntities().empty());
  const WatermarkRect second{1920, 0, 1280, 1024};
  strategy.SetScreens({kScreen, second});
  const auto entities = strategy.GetEntities();
  ASSERT_EQ(entities.size(), 4u);
  const auto at = [&](size_t i) {
    // The pointers lead into the strategy's own vector, so they are good only until the next
    // SetScreens.
    auto* e = static_cast<StaticWatermark::StaticWatermarkEntity*>(entities[i]);
    return std::make_pair(e->Screen(), e->PositionBit());
  };
  EXPECT_EQ(at(0), std::make_pair(kScreen, 1));
  EXPECT_EQ(at(1), std::make_pair(kScreen, 256));
  EXPECT_EQ(at(2), std::make_pair(second, 1));
  EXPECT_EQ(at(3), std::make_pair(second, 256));
  EXPECT_EQ(strategy.GetUpdatesPerSecond(), 1u);

  strategy.SetScreens({second});  // replaces, never adds
  EXPECT_EQ(strategy.GetEntities().size(), 2u);

  StaticWatermark none(0);
  none.SetScreens({kScreen, second});
  EXPECT_TRUE(none.GetEntities().empty());
}

}  // namespace
}  // namespace zarn
