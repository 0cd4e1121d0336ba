#include "zarn/base/RunnerPoller.h"

#include <random>

namespace zarn {

void RunnerPoller::Configure(ThreadRunner* runner, const TimeVal& interval,
                             std::function<void()> callback, const TimeVal& jitter) {
  Stop();
  runner_.Reset(runner);
  interval_ = interval;
  jitter_ = jitter;
  callback_ = std::move(callback);
}

void RunnerPoller::StartWithInitialDelay(const TimeVal& initial_delay) {
  if (running_) return;
  running_ = true;
  ++schedule_;
  next_due_ = TimeVal::Now() + initial_delay;
  runner_.RunAsync([this, schedule = schedule_] { RunAndSchedule(schedule); }, initial_delay);
}

void RunnerPoller::Stop() {
  running_ = false;
  runner_.Cancel();
}

TimeVal RunnerPoller::NextDueTime(const TimeVal& now) const {
  const TimeVal candidate = next_due_ + interval_;
  return candidate < now ? now + interval_ : candidate;
}

void RunnerPoller::RunAndSchedule(uint64_t schedule) {
  callback_();
  // Stopped by the callback, or stopped and started again: the new start posted its own run.
  if (!running_ || schedule != schedule_) return;
  const TimeVal now = TimeVal::Now();
  next_due_ = NextDueTime(now);
  if (!jitter_.IsZero()) {
    // Spreading polls needs no secure randomness; the engine belongs to the runner's thread.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<uint64_t> spread(0, jitter_.TotalMicroseconds());
    next_due_ = next_due_ + TimeVal::FromMicroseconds(spread(engine));
  }
  runner_.RunAsync([this, schedule] { RunAndSchedule(schedule); }, TimeVal::Until(next_due_, now));
}

}  // namespace zarn
