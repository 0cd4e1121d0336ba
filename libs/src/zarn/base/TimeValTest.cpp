#include "zarn/base/TimeVal.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/ManualClock.h"

namespace zarn {
namespace {

TEST(TimeValTest, CoarseReadFollowsTheManualClock) {
  test::ManualClock clock{TimeVal(100, 250)};
  EXPECT_EQ(TimeVal::CoarseNow(), TimeVal(100, 250));
  clock.Advance(TimeVal::FromMilliseconds(1));
  EXPECT_EQ(TimeVal::CoarseNow(), TimeVal::Now());
}

// The cheap read is the same clock as Now(), never ahead of it and at most a tick behind.
TEST(TimeValTest, CoarseReadTrailsThePreciseClockByLessThanATick) {
  for (int i = 0; i < 1000; ++i) {
    const TimeVal coarse = TimeVal::CoarseNow();
    const TimeVal precise = TimeVal::Now();
    ASSERT_LE(coarse, precise);
    ASSERT_LT(precise.TotalMicroseconds() - coarse.TotalMicroseconds(), 100'000u);
  }
}

}  // namespace
}  // namespace zarn
