#pragma once

#include <cstdint>
#include <functional>

#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"

namespace zarn {

// Runs a callback on a runner at a fixed rate until stopped. Runs keep to the schedule of their
// due times (a slow callback does not shift later runs); periods missed while the runner was
// busy are dropped, never run in a burst. Start, stop and configure it on the bound runner's
// thread (or before the first start); stopping or destroying it drops the run already posted.
class RunnerPoller {
 public:
  RunnerPoller() = default;
  RunnerPoller(const RunnerPoller&) = delete;
  RunnerPoller& operator=(const RunnerPoller&) = delete;

  // Stops the poller and binds runner, interval and callback (the previous callback is freed).
  // With a jitter, each run after the first comes up to that much later than the interval
  // alone would put it (a random amount each time), so that many hosts polling one service
  // spread out instead of arriving together.
  void Configure(ThreadRunner* runner, const TimeVal& interval, std::function<void()> callback,
                 const TimeVal& jitter = TimeVal());
  // The first run comes after `initial_delay`, then one per interval. Does nothing while running.
  void StartWithInitialDelay(const TimeVal& initial_delay);
  // A run executing at this moment finishes its callback and does not reschedule.
  void Stop();
  bool IsRunning() const { return running_; }

  // The due time of the run after the one due at `next due`, given the time now.
  TimeVal NextDueTime(const TimeVal& now) const;

 private:
  void RunAndSchedule(uint64_t schedule);

  TrackedRunner runner_;
  std::function<void()> callback_;
  TimeVal interval_;
  TimeVal jitter_;
  TimeVal next_due_;
  bool running_ = false;
  uint64_t schedule_ = 0;  // counts starts; a run belongs to the start that posted it
};

}  // namespace zarn
