#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// Notices a thread that stopped making progress. The watched thread calls Heartbeat regularly;
// a thread of the watchdog's own wakes once per interval and counts the checks that saw no
// heartbeat since the previous one. From the second such check in a row, every further one
// emits FailureDetected. A wake-up more than 5 s past its interval (the machine slept) checks
// nothing. The watchdog only reports; what to do is its subscriber's business.
class Watchdog {
 public:
  explicit Watchdog(const LogComponentPtr& parent);
  virtual ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Stops a running check thread, resets the heartbeat count and starts checking every
  // `interval` (whole milliseconds). An interval below one millisecond is refused.
  void Start(const TimeVal& interval);
  // Wakes the check thread and waits for it to end. Never call it from a FailureDetected slot.
  void Stop();
  // Any thread; takes no lock.
  void Heartbeat();

  // Emitted on the check thread with the watchdog's mutex held.
  signals::signal<void()> FailureDetected;

  static constexpr TimeVal kLateWakeTolerance = TimeVal(5, 0);

 protected:
  // The check thread's wait for one interval, entered and left with `lock` (of Mutex()) held.
  // Returns true when a stop ended it, false when the interval passed. Tests override it to
  // follow a manual clock; an override must wake on WakeCondition() and call Stop() in its
  // destructor.
  virtual bool WaitForInterval(std::unique_lock<std::mutex>& lock, const TimeVal& interval);
  std::mutex& Mutex() { return mutex_; }
  std::condition_variable& WakeCondition() { return wake_; }
  bool StopRequested() const { return stop_.load(); }

 private:
  void CheckLoop(TimeVal interval);

  LogComponentPtr log_;
  std::thread thread_;
  std::atomic<uint64_t> heartbeats_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace zarn
