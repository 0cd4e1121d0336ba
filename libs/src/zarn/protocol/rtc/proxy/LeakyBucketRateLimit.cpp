#include "zarn/protocol/rtc/proxy/LeakyBucketRateLimit.h"

#include <algorithm>
#include <cmath>

namespace zarn {

LeakyBucketRateLimit::LeakyBucketRateLimit() : lastRefill_(TimeVal::Now()) {}

int64_t LeakyBucketRateLimit::ToUnits(double tokens) {
  if (!(tokens > 0)) return 0;
  // Far beyond the capacity is as good as anything beyond it, and stays clear of overflow.
  return static_cast<int64_t>(std::llround(std::min(tokens, 1e12) * kUnitsPerToken));
}

void LeakyBucketRateLimit::Refill() {
  const TimeVal now = TimeVal::Now();
  // Whole milliseconds of each time, so that the refill matches the bucket's own clock reading;
  // one millisecond is one unit.
  const int64_t elapsedMs = static_cast<int64_t>(now.TotalMicroseconds() / 1000) -
                            static_cast<int64_t>(lastRefill_.TotalMicroseconds() / 1000);
  if (elapsedMs > 0) units_ = std::min(capacityUnits_, units_ + elapsedMs);
  lastRefill_ = now;
}

bool LeakyBucketRateLimit::TryConsume(double amount) {
  Refill();
  const int64_t wanted = ToUnits(amount);
  if (wanted > units_) return false;
  units_ -= wanted;
  return true;
}

void LeakyBucketRateLimit::Refund(double amount) {
  units_ = std::min(capacityUnits_, units_ + ToUnits(amount));
}

}  // namespace zarn
