#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// Holds at most one delayed task on a runner: a task asked for while one is pending is dropped,
// so a burst of requests runs once, at the delay of the first. Cancel (and destruction) drop the
// pending task; a task already running is not stopped. Any thread.
class DebouncedCancelableRunner {
 public:
  explicit DebouncedCancelableRunner(ThreadRunner* runner);
  ~DebouncedCancelableRunner();
  DebouncedCancelableRunner(const DebouncedCancelableRunner&) = delete;
  DebouncedCancelableRunner& operator=(const DebouncedCancelableRunner&) = delete;

  // True when the task was scheduled, false when it was dropped for a pending one.
  bool RunAsync(Task task, const TimeVal& delay);
  void Cancel();
  bool IsPending() const;

 private:
  struct State {
    std::mutex mutex;
    uint64_t generation = 0;  // of the pending task; a task of another generation is stale
    bool pending = false;
  };

  ThreadRunner* runner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarn
