/*
 * Keeps a running minimum, maximum and average in one message and formats it as text. The message
 * is the only state: AddStatsSample reads the old count and average back from it, so earlier
 * samples are not needed. A count of 0 means empty to both functions, whatever the other fields
 * hold.
 */
#include "zarn/protocol/messages/StatsSample.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zarn {

void AddStatsSample(rtcproto::StatsMinMaxAvgInt64* summary, int64_t sample) {
  const uint64_t n = summary->count();
  if (n == 0) {
    summary->set_min(sample);
    summary->set_max(sample);
    summary->set_avg(sample);
    summary->set_count(1);
    return;
  }
  const double count = static_cast<double>(n);
  const double average = std::round(static_cast<double>(summary->avg()) * count / (count + 1) +
                                    static_cast<double>(sample) / (count + 1));
  // Near the ends of the range the double may round past what int64 holds.
  constexpr double kLowest = static_cast<double>(std::numeric_limits<int64_t>::min());
  // 2^63 is exact as a double while the int64 maximum is not, so >= catches values the cast cannot
  // hold.
  constexpr double kPastHighest = -kLowest;
  const int64_t avg = average >= kPastHighest ? std::numeric_limits<int64_t>::max()
                      : average <= kLowest    ? std::numeric_limits<int64_t>::min()
                                              : static_cast<int64_t>(average);
  summary->set_min(std::min(summary->min(), sample));
  summary->set_max(std::max(summary->max(), sample));
  summary->set_avg(avg);
  summary->set_count(n + 1);
}

std::string StatsToString(const rtcproto::StatsMinMaxAvgInt64& summary) {
  if (summary.count() == 0) return fmt::format("{:02}x({:>8},{:>8},{:>8})", 0, "", "", "");
  return fmt::format("{:02}x({:>8},{:>8},{:>8})", summary.count(), summary.min(), summary.avg(),
                     summary.max());
}

}  // namespace zarn
