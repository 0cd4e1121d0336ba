#pragma once

#include <cstdint>

#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/auth/RateLimitInterface.h"

namespace zarn {

// The service's limiter of password logons, shared by every connection: a bucket of 10 tokens
// that starts full and gains one token per 30 seconds, so that ten attempts may follow each
// other at once and one more every 30 seconds after that. Not locked (see RateLimitInterface).
// The bucket counts in whole units of 1/30000 token, the refill of one millisecond, so that
// refills taken in any number of steps add up to exactly one token per 30 seconds.
class LeakyBucketRateLimit : public RateLimitInterface {
 public:
  static constexpr double kCapacity = 10.0;
  // Units per token: the milliseconds one token takes to refill.
  static constexpr int64_t kUnitsPerToken = 30000;

  LeakyBucketRateLimit();

  bool TryConsume(double amount) override;
  void Refund(double amount) override;

  double Tokens() const { return static_cast<double>(units_) / kUnitsPerToken; }

 private:
  static int64_t ToUnits(double tokens);
  void Refill();

  int64_t capacityUnits_ = ToUnits(kCapacity);
  int64_t units_ = capacityUnits_;
  TimeVal lastRefill_;
};

}  // namespace zarn
