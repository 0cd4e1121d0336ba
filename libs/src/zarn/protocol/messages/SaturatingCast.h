#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zarn {

// A double from a peer as a whole number: truncated toward zero and pinned to the int32 range;
// not-a-number reads as 0.
inline int32_t SaturatingInt32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLow = std::numeric_limits<int32_t>::min();
  constexpr double kHigh = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(std::trunc(value), kLow, kHigh));
}

}  // namespace zarn
