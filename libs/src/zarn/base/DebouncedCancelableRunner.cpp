/*
 * Each posted task carries the generation it was scheduled under and runs only if the shared state
 * still shows that generation as pending; Cancel works by making this check fail.
 */
#include "zarn/base/DebouncedCancelableRunner.h"

#include <utility>

namespace zarn {

DebouncedCancelableRunner::DebouncedCancelableRunner(ThreadRunner* runner) : runner_(runner) {}

DebouncedCancelableRunner::~DebouncedCancelableRunner() { Cancel(); }

bool DebouncedCancelableRunner::RunAsync(Task task, const TimeVal& delay) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pending) return false;
    state_->pending = true;
    generation = ++state_->generation;
  }
  // Only a weak reference: once the holder is gone, the posted task finds nothing and does nothing.
  runner_->RunAsync(
      [weak = std::weak_ptr<State>(state_), generation, task = std::move(task)]() {
        const auto state = weak.lock();
        if (!state) return;
        {
          std::lock_guard lock(state->mutex);
          // RunAsync gives generation 1, Cancel 2, the next RunAsync 3: when task 1 comes due,
          // pending is true again and only the number shows it is stale.
          if (!state->pending || state->generation != generation) return;
          // Cleared, and unlocked, before the task runs, so the task may itself call RunAsync.
          state->pending = false;
        }
        task();
      },
      delay);
  return true;
}

void DebouncedCancelableRunner::Cancel() {
  std::lock_guard lock(state_->mutex);
  state_->pending = false;
  ++state_->generation;
}

bool DebouncedCancelableRunner::IsPending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

}  // namespace zarn
