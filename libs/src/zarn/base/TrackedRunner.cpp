/*
 * Posts each task with a weak token, made anew after Cancel or Reset.
 */
#include "zarn/base/TrackedRunner.h"

namespace zarn {

void TrackedRunner::RunAsync(Task task, const TimeVal& delay) {
  if (!alive_) alive_ = std::make_shared<bool>(true);
  runner_->RunAsyncTracked<bool>(std::move(task), std::weak_ptr<bool>(alive_), delay);
}

}  // namespace zarn
