#pragma once

namespace zarn {

// A shared allowance of attempts (the service's limiter of password logons). Not locked: the
// owner calls it from one thread.
class RateLimitInterface {
 public:
  virtual ~RateLimitInterface() = default;
  // Takes `amount` when at least that much is available; false leaves the allowance as it was.
  virtual bool TryConsume(double amount) = 0;
  // Gives back what an attempt took.
  virtual void Refund(double amount) = 0;
};

}  // namespace zarn
