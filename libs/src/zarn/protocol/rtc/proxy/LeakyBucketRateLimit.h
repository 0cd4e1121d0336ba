#pragma once

#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/auth/RateLimitInterface.h"

namespace zarn {

// The service's limiter of password logons, shared by every connection: a bucket of 10 tokens
// that starts full and gains one token per 30 seconds, so that ten attempts may follow each
// other at once and one more every 30 seconds after that. Not locked (see RateLimitInterface).
class LeakyBucketRateLimit : public RateLimitInterface {
 public:
  static constexpr double kCapacity = 10.0;
  // Tokens gained per millisecond.
  static constexpr double kRefillPerMs = 1.0 / 30000.0;

  LeakyBucketRateLimit();

  bool TryConsume(double amount) override;
  void Refund(double amount) override;

  double Tokens() const { return tokens_; }

 private:
  void Refill();

  double capacity_ = kCapacity;
  double tokens_ = kCapacity;
  double refillPerMs_ = kRefillPerMs;
  TimeVal lastRefill_;
};

}  // namespace zarn
