#pragma once

#include <memory>

#include "zarn/base/ThreadRunner.h"

namespace zarn {

// The binding through which an object posts to its runner. Every task carries a weak reference
// to an alive token; cancelling, rebinding or destroying the binding drops what has not run.
class TrackedRunner {
 public:
  TrackedRunner() = default;
  explicit TrackedRunner(ThreadRunner* runner) : runner_(runner) {}
  TrackedRunner(const TrackedRunner&) = delete;
  TrackedRunner& operator=(const TrackedRunner&) = delete;
  ~TrackedRunner() = default;

  void RunAsync(Task task, const TimeVal& delay = TimeVal());
  void Cancel() { alive_.reset(); }
  void Reset(ThreadRunner* runner) {
    alive_.reset();
    runner_ = runner;
  }
  ThreadRunner* runner() const { return runner_; }

 private:
  ThreadRunner* runner_ = nullptr;
  std::shared_ptr<bool> alive_;
};

}  // namespace zarn
