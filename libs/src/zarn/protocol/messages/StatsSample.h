#pragma once

#include <cstdint>

#include "zarn/protocol/messages/stats.pb.h"

namespace zarn {

// Adds one sample to a running summary and marks all four fields present. The first sample sets
// min, max and avg; later ones keep the extremes and a running average
// round(avg * n / (n + 1) + s / (n + 1)), rounded half away from zero after every sample.
void AddStatsSample(rtcproto::StatsMinMaxAvgInt64* summary, int64_t sample);

}  // namespace zarn
