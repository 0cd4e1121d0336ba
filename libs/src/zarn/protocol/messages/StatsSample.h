#pragma once

#include <cstdint>
#include <string>

#include "zarn/protocol/messages/stats.pb.h"

namespace zarn {

// Adds one sample to a running summary and marks all four fields present. The first sample sets
// min, max and avg; later ones keep the extremes and a running average
// round(avg * n / (n + 1) + s / (n + 1)), rounded half away from zero after every sample.
void AddStatsSample(rtcproto::StatsMinMaxAvgInt64* summary, int64_t sample);

// "cc x(min, avg, max)" with the count in two digits and each value right-aligned in eight
// columns; a summary without samples shows its count 0 and three blank columns.
std::string StatsToString(const rtcproto::StatsMinMaxAvgInt64& summary);
// The same function under the name the capturer's rate line and the hardware encoders use.
inline constexpr auto& FormatMinMaxAvg = StatsToString;

}  // namespace zarn
