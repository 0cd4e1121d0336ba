#include "zarn/protocol/rtc/proxy/LeakyBucketRateLimit.h"

#include <algorithm>
#include <cstdint>

namespace zarn {

LeakyBucketRateLimit::LeakyBucketRateLimit() : lastRefill_(TimeVal::Now()) {}

void LeakyBucketRateLimit::Refill() {
  const TimeVal now = TimeVal::Now();
  // Whole milliseconds of each time, so that the refill matches the bucket's own clock reading.
  const int64_t elapsedMs = static_cast<int64_t>(now.TotalMicroseconds() / 1000) -
                            static_cast<int64_t>(lastRefill_.TotalMicroseconds() / 1000);
  if (elapsedMs > 0) {
    tokens_ = std::min(capacity_, tokens_ + static_cast<double>(elapsedMs) * refillPerMs_);
  }
  lastRefill_ = now;
}

bool LeakyBucketRateLimit::TryConsume(double amount) {
  Refill();
  if (amount > tokens_) return false;
  tokens_ -= amount;
  return true;
}

void LeakyBucketRateLimit::Refund(double amount) {
  tokens_ = std::min(capacity_, tokens_ + amount);
}

}  // namespace zarn
