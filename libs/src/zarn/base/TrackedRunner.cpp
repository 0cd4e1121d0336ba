#include "zarn/base/TrackedRunner.h"

namespace zarn {

void TrackedRunner::RunAsync(Task task, const TimeVal& delay) {
  if (!alive_) alive_ = std::make_shared<bool>(true);
  runner_->RunAsyncTracked<bool>(std::move(task), std::weak_ptr<bool>(alive_), delay);
}

bool DebouncedCancelableRunner::RunAsync(Task task, const TimeVal& delay) {
  if (*pending_) return false;
  *pending_ = true;
  runner_.RunAsync(
      [pending = pending_, task = std::move(task)] {
        *pending = false;
        task();
      },
      delay);
  return true;
}

void DebouncedCancelableRunner::Cancel() {
  *pending_ = false;
  runner_.Cancel();
}

}  // namespace zarn
