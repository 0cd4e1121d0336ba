#pragma once

#include <thread>

#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/testing/ManualClock.h"

namespace zarn::test {

// A runner for timer logic in tests: tasks run on the test's thread, only from RunUntilIdle or
// Advance, and only once the manual clock has reached their due time. Debounces, pollers and
// time-outs of minutes are tested in microseconds of real time, without sleeps.
class ManualRunner : public ThreadRunner {
 public:
  // The runner uses (and needs) a manual clock; it does not own it.
  explicit ManualRunner(ManualClock& clock) : clock_(clock) {}
  ~ManualRunner() override { queue_.Clear(); }

  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override { queue_.Push(std::move(task), delay); }
  // Inline on the test's thread; from another thread, posted and waited for while the test
  // thread is inside RunUntilIdle/Advance.
  void RunSync(Task task) override { RunSyncByPosting(std::move(task)); }
  bool IsCurrent() override { return std::this_thread::get_id() == owner_; }

  // Runs every task that is due now, including tasks those tasks post with no delay.
  // Returns how many ran.
  size_t RunUntilIdle();
  // Moves the clock forward in steps through every due time on the way, running tasks as
  // they fall due, so that each task sees the clock at its own due time.
  size_t Advance(const TimeVal& delta);
  size_t AdvanceMs(uint64_t ms) { return Advance(TimeVal::FromMilliseconds(ms)); }
  bool HasPending() { return !queue_.Empty(); }
  std::optional<TimeVal> TimeUntilNext() { return queue_.TimeUntilNext(); }

 private:
  ManualClock& clock_;
  DelayedTaskQueue queue_;
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace zarn::test
