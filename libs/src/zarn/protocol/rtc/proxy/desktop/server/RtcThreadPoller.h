#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "zarn/base/ThreadRunner.h"

namespace zarn {

// Runs a task on a runner every `periodMs` milliseconds while started. A tick clears the pending
// tick, runs the task and, unless the poller was stopped (also by the task), posts the next
// tick after the period. Start ticks at once unless a tick is already pending; Stop withdraws
// the pending tick. Use it on the runner's thread; destroying it withdraws the pending tick.
class RtcThreadPoller {
 public:
  RtcThreadPoller(ThreadRunner* runner, int periodMs, std::function<void()> task);
  ~RtcThreadPoller();
  RtcThreadPoller(const RtcThreadPoller&) = delete;
  RtcThreadPoller& operator=(const RtcThreadPoller&) = delete;

  void Start();
  void Stop();
  bool IsStopped() const { return stopped_; }
  bool HasPendingTick() const { return pendingId_ != -1; }

 private:
  void Post(const TimeVal& delay);
  void RunAndSchedule(int64_t id);

  ThreadRunner* runner_;
  int periodMs_;
  std::function<void()> task_;
  int64_t pendingId_ = -1;
  int64_t nextId_ = 0;
  bool stopped_ = true;
  // Ticks posted before this poller's destruction find it gone.
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace zarn
