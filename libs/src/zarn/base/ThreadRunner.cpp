/*
 * Builds on RunAsync: a due time becomes a delay, and a synchronous run posts its task and waits.
 */
#include "zarn/base/ThreadRunner.h"

#include "zarn/base/Event.h"

namespace zarn {

void ThreadRunner::RunAsyncAt(Task task, const TimeVal& due) {
  RunAsync(std::move(task), TimeVal::Until(due, TimeVal::Now()));
}

void ThreadRunner::RunSyncByPosting(Task task) {
  // Waiting here for a task queued on this same thread would never end.
  if (IsCurrent()) {
    task();
    return;
  }
  Event done;
  RunAsync(
      [&task, &done] {
        task();
        done.Set();
      },
      TimeVal());
  done.Wait(false);
}

}  // namespace zarn
