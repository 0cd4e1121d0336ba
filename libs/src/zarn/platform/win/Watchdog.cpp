#include "zarn/platform/win/Watchdog.h"

#include <chrono>

namespace zarn {

Watchdog::Watchdog(const LogComponentPtr& parent) : log_(parent->CreateChild("watchdog")) {}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Start(const TimeVal& interval) {
  Stop();
  // Without a wait the loop would check back to back, flooding the log with misses and
  // reporting failures continuously.
  if (interval.ToMilliseconds() == 0) {
    log_->Log(Logger::Error, "Watchdog interval must be at least 1 ms");
    return;
  }
  stop_.store(false);
  heartbeats_.store(0);
  thread_ = std::thread([this, interval] { CheckLoop(interval); });
}

void Watchdog::Stop() {
  stop_.store(true);
  if (!thread_.joinable()) return;
  {
    // Taking the mutex orders the flag before the thread's next look at it, so the wake-up
    // cannot slip in between its check and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::Heartbeat() {
  log_->Log(Logger::Debug, "Heartbeat");
  heartbeats_.fetch_add(1);
}

bool Watchdog::WaitForInterval(std::unique_lock<std::mutex>& lock, const TimeVal& interval) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const uint64_t ms = interval.ToMilliseconds();
  const auto deadline = ms >= static_cast<uint64_t>(room.count())
                            ? Clock::time_point::max()
                            : now + std::chrono::milliseconds(ms);
  return wake_.wait_until(lock, deadline, [this] { return stop_.load(); });
}

void Watchdog::CheckLoop(TimeVal interval) {
  const TimeVal period = TimeVal::FromMilliseconds(interval.ToMilliseconds());
  uint64_t last = heartbeats_.load();
  uint32_t misses = 0;
  while (!stop_.load()) {
    const TimeVal t0 = TimeVal::Now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (WaitForInterval(lock, period)) return;
    const TimeVal now = TimeVal::Now();
    if (now > t0 + period + kLateWakeTolerance) {
      log_->Log(Logger::Warn, "Skipping heartbeat check due to jitter or sleep");
      continue;
    }
    log_->Log(Logger::Debug, "Checking heartbeat");
    const uint64_t count = heartbeats_.load();
    if (count != last) {
      last = count;
      misses = 0;
      continue;
    }
    log_->Log(Logger::Warn, "Missed heartbeat");
    if (++misses >= 2) {
      log_->Log(Logger::Error, "Watchdog detected failure");
      FailureDetected();
    }
  }
}

}  // namespace zarn
