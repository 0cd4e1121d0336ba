#pragma once

#include <functional>
#include <memory>

#include "zarn/base/TimeVal.h"

namespace zarn {

using Task = std::function<void()>;

// Runs tasks on one thread. RunAsync never runs a task inline; tasks fall due by their due time
// on the clock of TimeVal::Now and, at equal due times, in posting order.
class ThreadRunner {
 public:
  virtual ~ThreadRunner() = default;

  virtual void RunAsync(Task task, const TimeVal& delay) = 0;
  void RunAsync(Task task) { RunAsync(std::move(task), TimeVal()); }
  // Runs the task at a due time on the clock of TimeVal::Now; a past due time means "as soon
  // as the thread is free".
  virtual void RunAsyncAt(Task task, const TimeVal& due);
  // Runs the task on the runner's thread and returns when it has finished: inline when called
  // on that thread, otherwise posted and waited for without a time limit.
  virtual void RunSync(Task task) = 0;
  virtual bool IsCurrent() = 0;

  // Posts a task that runs only if `token` is still alive when it falls due; the strong
  // reference is held while the task runs.
  template <typename T>
  void RunAsyncTracked(Task task, std::weak_ptr<T> token, const TimeVal& delay = TimeVal()) {
    RunAsync(WrapTracked(std::move(task), std::move(token)), delay);
  }
  template <typename T>
  void RunSyncTracked(Task task, std::weak_ptr<T> token) {
    RunSync(WrapTracked(std::move(task), std::move(token)));
  }

 protected:
  // The RunSync of runners that post to their own queue: inline when current, else post the
  // task with a completion flag and wait for it.
  void RunSyncByPosting(Task task);

 private:
  template <typename T>
  static Task WrapTracked(Task task, std::weak_ptr<T> token) {
    return [task = std::move(task), token = std::move(token)]() {
      if (auto strong = token.lock()) task();
    };
  }
};

}  // namespace zarn
