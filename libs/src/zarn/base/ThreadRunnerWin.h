#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "win32/Types.h"
#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

class BroadcastWindow;

// The runner of a thread that runs a Windows message pump: between messages the pump runs the
// runner's time-ordered queue, one task per turn. One runner exists per thread, made on first
// use and never destroyed.
class ThreadRunnerWin : public ThreadRunner {
 public:
  // The calling thread's runner.
  static ThreadRunnerWin* Current();
  // Starts a thread that pumps messages until WM_QUIT and returns its runner once the thread's
  // message queue exists. The caller owns `thread` and joins or detaches it. Failure to start
  // the thread reaches the caller as std::system_error.
  static ThreadRunnerWin* Create(const std::string& name, std::thread& thread);
  // The process-wide runner "com.tevlo.hwnd.broadcast" whose broadcast window the system-wide
  // watchers share; made on the first call, its thread runs for the life of the process.
  static ThreadRunnerWin* GetBroadcastRunner();

  ~ThreadRunnerWin() override;

  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override;
  // On the runner's own thread, first runs at most one due task, then `task` inline.
  void RunSync(Task task) override;
  bool IsCurrent() override;

  // Handles the thread's messages and runs queued tasks until WM_QUIT or a failed wait (false).
  // With `once`, returns true after one task ran or one wait finished: a window procedure waits
  // this way in a nested loop while tasks keep running.
  bool RunMessagePump(bool once);

  // The runner's broadcast window, made on the runner's thread on first request. A window that
  // could not be created is logged and the object returned all the same.
  BroadcastWindow& GetBroadcastWindow();

 private:
  ThreadRunnerWin();

  std::shared_ptr<Logger::LogComponent> log_;
  DelayedTaskQueue queue_;
  const win32::DWORD thread_id_;
  std::atomic<BroadcastWindow*> broadcast_window_{nullptr};  // owned
};

}  // namespace zarn
