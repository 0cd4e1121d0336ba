#include "zarn/protocol/rtc/proxy/LeakyBucketRateLimit.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/ManualClock.h"

namespace zarn {
namespace {

TEST(LeakyBucketRateLimit, TenAtOnceThenOnePerThirtySeconds) {
  test::ManualClock clock;
  LeakyBucketRateLimit bucket;
  int granted = 0;
  for (int i = 0; i < 11; ++i) granted += bucket.TryConsume(1.0) ? 1 : 0;
  EXPECT_EQ(granted, 10);

  clock.AdvanceMs(29999);
  EXPECT_FALSE(bucket.TryConsume(1.0));
  clock.AdvanceMs(1);
  EXPECT_TRUE(bucket.TryConsume(1.0));
  EXPECT_FALSE(bucket.TryConsume(1.0));
}

// A viewer that keeps retrying after ten failures refills the bucket in many small steps; they
// must add up to a whole token at 30 s, however the time is split.
TEST(LeakyBucketRateLimit, RefillStepsSummingToThirtySecondsAdmitOne) {
  struct Case {
    const char* name;
    int64_t stepMs;
    int steps;
    int64_t lastMs;
  };
  for (const Case& c : {Case{"one step", 0, 0, 30000}, Case{"every second", 1000, 29, 1000},
                        Case{"thirds", 10000, 2, 10000}, Case{"every 7 ms", 7, 4285, 5},
                        Case{"every ms", 1, 29999, 1}, Case{"every 300 ms", 300, 99, 300}}) {
    SCOPED_TRACE(c.name);
    test::ManualClock clock;
    LeakyBucketRateLimit bucket;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.TryConsume(1.0));
    for (int i = 0; i < c.steps; ++i) {
      clock.AdvanceMs(c.stepMs);
      ASSERT_FALSE(bucket.TryConsume(1.0)) << "step " << i;
    }
    clock.AdvanceMs(c.lastMs);
    EXPECT_TRUE(bucket.TryConsume(1.0));
    EXPECT_EQ(bucket.Tokens(), 0.0);
  }
}

TEST(LeakyBucketRateLimit, NeverHoldsMoreThanTen) {
  test::ManualClock clock;
  LeakyBucketRateLimit bucket;
  ASSERT_TRUE(bucket.TryConsume(1.0));
  // A refund after a success puts the bucket back where it was.
  bucket.Refund(1.0);
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 10.0);
  bucket.Refund(1.0);
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 10.0);
  // An hour of idleness refills no more than the capacity.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.TryConsume(1.0));
  clock.AdvanceMs(3600 * 1000);
  int granted = 0;
  for (int i = 0; i < 20; ++i) granted += bucket.TryConsume(1.0) ? 1 : 0;
  EXPECT_EQ(granted, 10);
}

TEST(LeakyBucketRateLimit, RefusalKeepsTheRefilledTokens) {
  test::ManualClock clock;
  LeakyBucketRateLimit bucket;
  ASSERT_TRUE(bucket.TryConsume(9.5));
  clock.AdvanceMs(15000);  // half a token
  EXPECT_FALSE(bucket.TryConsume(2.0));
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 1.0);
  EXPECT_TRUE(bucket.TryConsume(1.0));
}

}  // namespace
}  // namespace zarn
