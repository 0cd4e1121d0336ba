#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// A runner that owns one thread and runs its time-ordered queue on it.
class ThreadRunnerStdThread : public ThreadRunner {
 public:
  // Starts the thread. Failure to start it reaches the caller as std::system_error.
  static std::unique_ptr<ThreadRunnerStdThread> Create(const std::string& name,
                                                       ThreadPriority priority);
  // Quits (joining the thread) and discards the tasks left. Destroy from another thread.
  ~ThreadRunnerStdThread() override;

  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override;
  void RunAsyncAt(Task task, const TimeVal& due) override;
  void RunSync(Task task) override;
  bool IsCurrent() override;

  // On the runner's own thread: the loop ends after the current task. From another thread:
  // tasks already due run, then the thread ends and is joined; later tasks never run.
  void Quit();

 private:
  ThreadRunnerStdThread() = default;
  void Loop();

  std::thread thread_;
  std::thread::id thread_id_;
  DelayedTaskQueue queue_;
  Event wake_;
  std::atomic<bool> sleeping_{false};  // the loop may be waiting on wake_
  bool running_ = false;               // written and read on the runner's thread only (after start)
};

}  // namespace zarn
