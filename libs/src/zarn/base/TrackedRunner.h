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

// Runs one task at a time after a delay: while a task is pending, further ones are dropped.
// Cancel drops the pending task so that it never runs, and the next RunAsync schedules again.
// Use it on its runner's thread.
class DebouncedCancelableRunner {
 public:
  explicit DebouncedCancelableRunner(ThreadRunner* runner) : runner_(runner) {}
  DebouncedCancelableRunner(const DebouncedCancelableRunner&) = delete;
  DebouncedCancelableRunner& operator=(const DebouncedCancelableRunner&) = delete;

  // False when a task was pending and this one is dropped.
  bool RunAsync(Task task, const TimeVal& delay);
  void Cancel();
  bool IsPending() const { return *pending_; }

 private:
  TrackedRunner runner_;
  std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
};

}  // namespace zarn
