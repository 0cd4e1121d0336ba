/*
 * Checks the running summary and its text with samples small enough to work out by hand, then at
 * the ends of the int64 range. Samples go in through AddStatsSample, and the stored fields or the
 * exact text are compared, so a change in rounding or column width shows up here.
 */
#include "zarn/protocol/messages/StatsSample.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn {
namespace {

using rtcproto::StatsMinMaxAvgInt64;

// Presence is checked first because an absent field reads as 0 and would pass where 0 is expected.
void ExpectSummary(const StatsMinMaxAvgInt64& s, int64_t min, int64_t max, int64_t avg,
                   uint64_t count) {
  EXPECT_TRUE(s.has_min() && s.has_max() && s.has_avg() && s.has_count());
  EXPECT_EQ(s.min(), min);
  EXPECT_EQ(s.max(), max);
  EXPECT_EQ(s.avg(), avg);
  EXPECT_EQ(s.count(), count);
}

TEST(StatsSampleTest, RunningSummary) {
  StatsMinMaxAvgInt64 summary;
  AddStatsSample(&summary, 7);
  ExpectSummary(summary, 7, 7, 7, 1);
  AddStatsSample(&summary, 8);
  ExpectSummary(summary, 7, 8, 8, 2);  // 7.5 rounds up

  // The average is rounded after every sample and drifts from the exact mean.
  StatsMinMaxAvgInt64 drift;
  // The stored average goes 1, then 1.5 rounded to 2, then 2, while the exact mean is 5/3.
  for (int64_t s : {1, 2, 2}) AddStatsSample(&drift, s);
  ExpectSummary(drift, 1, 2, 2, 3);

  // Negative samples; halves round away from zero.
  StatsMinMaxAvgInt64 negative;
  AddStatsSample(&negative, -1);
  AddStatsSample(&negative, -2);
  ExpectSummary(negative, -2, -1, -2, 2);

  // A summary cleared to count 0 starts again.
  summary.clear_min();
  summary.clear_max();
  summary.clear_avg();
  summary.set_count(0);
  AddStatsSample(&summary, 0);
  ExpectSummary(summary, 0, 0, 0, 1);
}

TEST(StatsSampleTest, ExtremeSamplesStayInRange) {
  StatsMinMaxAvgInt64 summary;
  AddStatsSample(&summary, std::numeric_limits<int64_t>::max());
  // The average computed as a double is now 2^63, one past the int64 maximum, so it must be
  // pinned.
  AddStatsSample(&summary, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(summary.avg(), std::numeric_limits<int64_t>::max());
  AddStatsSample(&summary, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(summary.min(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(summary.count(), 3u);
}

TEST(StatsSampleTest, TextShowsCountMinAverageMax) {
  StatsMinMaxAvgInt64 summary;
  EXPECT_EQ(StatsToString(summary), "00x(        ,        ,        )");
  // The average goes 16, 17 (from 16.5), then 74/3 rounded to 25; the exact mean 73/3 would round
  // to 24.
  for (int64_t s : {16, 17, 40}) AddStatsSample(&summary, s);
  EXPECT_EQ(StatsToString(summary), "03x(      16,      25,      40)");
  // Counts past two digits and values past eight columns widen the text, never cut it.
  for (int i = 0; i < 100; ++i) AddStatsSample(&summary, -123456789);
  EXPECT_EQ(StatsToString(summary).substr(0, 5), "103x(");
  EXPECT_NE(StatsToString(summary).find("-123456789"), std::string::npos);
}

TEST(StatsSampleTest, FormatMinMaxAvgIsTheSameFunction) {
  // Equal addresses show an alias, not a wrapper.
  EXPECT_EQ(&FormatMinMaxAvg, &StatsToString);
  StatsMinMaxAvgInt64 summary;
  EXPECT_EQ(FormatMinMaxAvg(summary), "00x(        ,        ,        )");
  summary.set_count(7);
  summary.set_min(12);
  summary.set_avg(15);
  summary.set_max(20);
  EXPECT_EQ(FormatMinMaxAvg(summary), "07x(      12,      15,      20)");
}

}  // namespace
}  // namespace zarn
