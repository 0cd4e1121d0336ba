#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "zarn/base/TimeVal.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/platform/win/Watchdog.h"

namespace zarn::test {

// A watchdog whose interval passes on the manual clock. Advance moves the clock and, when that
// reaches the check thread's deadline, returns only once the check is done and the thread waits
// for its next interval, so every step of a test sees the check it caused.
class ManualWatchdog : public Watchdog {
 public:
  ManualWatchdog(const LogComponentPtr& log, ManualClock& clock)
      : Watchdog(log), clock_(clock) {}
  ~ManualWatchdog() override { Stop(); }

  bool AwaitWaits(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waiting_.wait_for(lock, std::chrono::seconds(30), [&] { return waits_ >= count; });
  }

  void Advance(const TimeVal& delta) {
    uint64_t before;
    std::optional<TimeVal> deadline;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = waits_;
      deadline = deadline_;
    }
    clock_.Advance(delta);
    { std::lock_guard<std::mutex> lock(Mutex()); }
    WakeCondition().notify_all();
    if (deadline && clock_.Now() >= *deadline) {
      ASSERT_TRUE(AwaitWaits(before + 1));
    }
  }

 protected:
  bool WaitForInterval(std::unique_lock<std::mutex>& lock, const TimeVal& interval) override {
    const TimeVal deadline = TimeVal::Now() + interval;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      deadline_ = deadline;
      ++waits_;
    }
    waiting_.notify_all();
    WakeCondition().wait(lock, [&] { return StopRequested() || TimeVal::Now() >= deadline; });
    return StopRequested();
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable waiting_;
  uint64_t waits_ = 0;
  std::optional<TimeVal> deadline_;
};

}  // namespace zarn::test
