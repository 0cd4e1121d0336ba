/*
 * Checks the random placement at its edges: the mapping of random bits to a range, the strict
 * comparison with the interval, the screen bounds and the number of entities. The timing tests use
 * a stepping source, so that "moved" can be checked as "not equal"; the bounds test uses the
 * default random source and therefore checks only ranges.
 */
#include "zarn/protocol/rtc/session/watermark/RandomLocationWatermark.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// In the case from -20 to -10 the span is 11 and kMax / 2 rounds to one half: 5.5 is floored to 5,
// which gives -15.
TEST(RandomLocationWatermark, RandomBetweenSpreadsTheBitsOverTheWholeRange) {
  const struct {
    int32_t low, high;
    uint64_t random;
    int32_t expected;
  } cases[] = {
      {0, 9, 0, 0},
      {0, 9, uint64_t{1} << 63, 5},
      {0, 9, kMax, 9},  // rounds to 2^64 in double precision: still in range
      {-20, -10, kMax / 2, -15},
      {7, 7, kMax, 7},
      {300, 100, kMax, 300},  // text larger than the screen: the screen's edge
      {INT32_MIN, INT32_MAX, kMax, INT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RandomLocationWatermark::RandomBetween(c.low, c.high, c.random), c.expected)
        << c.low << ".." << c.high << " r=" << c.random;
  }
}

// Random bits that step through the range, so every move lands somewhere new.
struct SteppingRandom {
  uint64_t next = 0;
  // Each call goes on by about a seventh of the range and wraps on overflow. With a 1000 x 1000
  // screen and a 100 x 50 text, the first move uses 1/7 and 2/7 and lands on (128, 271), the
  // second uses 3/7 and 4/7 and lands on (386, 543).
  uint64_t operator()() { return next += kMax / 7; }
};

class RandomEntityTest : public ::testing::Test {
 protected:
  // The reference points into `strategy_`, so it is valid until the next MakeOne or SetScreens.
  WatermarkEntity& MakeOne(TimeVal interval) {
    strategy_ = std::make_unique<RandomLocationWatermark>(interval, 1, SteppingRandom());
    strategy_->SetScreens({{0, 0, 1000, 1000}});
    return *strategy_->GetEntities().at(0);
  }
  std::unique_ptr<RandomLocationWatermark> strategy_;
  const ZSizeT<int32_t> text_{100, 50};
};

TEST_F(RandomEntityTest, PlacedAtOnceThenMovesOnlyStrictlyAfterTheInterval) {
  WatermarkEntity& entity = MakeOne(TimeVal::FromSeconds(10));
  const TimeVal start(1000, 250000);
  const WatermarkPoint first = entity.GetPosition(start, text_);
  EXPECT_NE(first, (WatermarkPoint{0, 0}));
  EXPECT_EQ(entity.GetPosition(start + TimeVal::FromMilliseconds(10000), text_), first);
  const WatermarkPoint second = entity.GetPosition(start + TimeVal::FromMilliseconds(10001), text_);
  EXPECT_NE(second, first);
  // The interval counts from the last move.
  EXPECT_EQ(entity.GetPosition(start + TimeVal::FromMilliseconds(20001), text_), second);
  // The last move was at 10001 ms, so this is 10001 ms later, the first whole millisecond past the
  // interval.
  EXPECT_NE(entity.GetPosition(start + TimeVal::FromMilliseconds(20002), text_), second);
}

TEST_F(RandomEntityTest, AZeroIntervalMovesAtEachNewMillisecond) {
  WatermarkEntity& entity = MakeOne(TimeVal());
  const TimeVal start(50, 0);
  const WatermarkPoint first = entity.GetPosition(start, text_);
  // 999 us count as 0 whole milliseconds, and 0 is not more than the zero interval.
  EXPECT_EQ(entity.GetPosition(start + TimeVal::FromMicroseconds(999), text_), first);
  EXPECT_NE(entity.GetPosition(start + TimeVal::FromMilliseconds(1), text_), first);
}

TEST_F(RandomEntityTest, PositionsStayInsideTheScreenOrAtItsEdge) {
  RandomLocationWatermark strategy(TimeVal(), 1);  // the real random source
  strategy.SetScreens({{1920, -100, 800, 600}});
  WatermarkEntity& entity = *strategy.GetEntities().at(0);
  for (int i = 1; i <= 200; ++i) {
    const WatermarkPoint p = entity.GetPosition(TimeVal(i, 0), text_);
    EXPECT_GE(p.x, 1920);
    EXPECT_LE(p.x, 1920 + 800 - 100);
    EXPECT_GE(p.y, -100);
    EXPECT_LE(p.y, -100 + 600 - 50);
  }
  // The right limit is 1920 + 800 - 900 = 1820 and the bottom one -100 + 600 - 700 = -200. Both
  // lie below the screen's origin, so the origin is returned.
  EXPECT_EQ(entity.GetPosition(TimeVal(500, 0), {900, 700}), (WatermarkPoint{1920, -100}));
}

TEST(RandomLocationWatermark, MakesTheTextsPerScreenForEveryScreen) {
  RandomLocationWatermark strategy(TimeVal::FromSeconds(10), 3);
  strategy.SetScreens({{0, 0, 10, 10}, {10, 0, 10, 10}});
  EXPECT_EQ(strategy.GetEntities().size(), 6u);
  // The new list replaces the old one: 3 entities, not 9.
  strategy.SetScreens({{0, 0, 10, 10}});
  EXPECT_EQ(strategy.GetEntities().size(), 3u);
  EXPECT_EQ(strategy.GetUpdatesPerSecond(), 1u);
  RandomLocationWatermark none(TimeVal::FromSeconds(10), 0);
  none.SetScreens({{0, 0, 10, 10}});
  EXPECT_TRUE(none.GetEntities().empty());
}

}  // namespace
}  // namespace zarn
