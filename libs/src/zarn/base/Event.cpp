/*
 * Implements a flag guarded by a mutex, with a condition variable to wake the threads waiting for
 * it. Setting it wakes all waiters, but a waiter with reset clears the flag while still holding
 * the lock, so the others find it cleared and go on waiting.
 */
#include "zarn/base/Event.h"

#include <chrono>

namespace zarn {

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  condition_.notify_all();
}

void Event::SetOutsideLock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  condition_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::Wait(const TimeVal& timeout, bool reset) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!signalled_ && !timeout.IsZero()) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const uint64_t us = timeout.TotalMicroseconds();
    // A very long time-out added to the present time would overflow the clock, so one that reaches
    // its remaining range waits until the latest time point instead.
    const auto max_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now)
            .count();
    const auto deadline = us >= static_cast<uint64_t>(max_us) ? Clock::time_point::max()
                                                              : now + std::chrono::microseconds(us);
    condition_.wait_until(lock, deadline, [this] { return signalled_; });
  }
  if (!signalled_) return false;
  if (reset) signalled_ = false;
  return true;
}

void Event::Wait(bool reset) {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return signalled_; });
  if (reset) signalled_ = false;
}

}  // namespace zarn
