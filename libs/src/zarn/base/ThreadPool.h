#pragma once

#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/ObjectPool.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {

// Hands each task to an idle pooled thread (the one freed most recently) or a new one.
// One process-wide pool per priority; pools and their threads live until the process ends.
class ThreadPool : public ThreadRunner {
 public:
  explicit ThreadPool(ThreadPriority priority);
  ~ThreadPool() override;

  using ThreadRunner::RunAsync;
  // A delayed task waits for its delay on the lent thread and then runs.
  void RunAsync(Task task, const TimeVal& delay) override;
  void RunSync(Task task) override;
  // Always false: a pool thread that waits on its own pool is served by another thread.
  bool IsCurrent() override { return false; }

  static ThreadPool* Get(ThreadPriority priority);
  // Threads waiting in the pool for work.
  size_t IdleThreads() { return idle_.IdleCount(); }

 private:
  ThreadRunnerStdThread* CreateNewThread();
  ThreadRunnerStdThread* Take() { return idle_.Get(); }
  void Give(ThreadRunnerStdThread* runner) { idle_.Return(runner); }

  ObjectPool<ThreadRunnerStdThread> idle_;
  DelayedTaskQueue queue_;  // kept for the runner layout; the pool never queues itself
  ThreadPriority priority_;
};

}  // namespace zarn
