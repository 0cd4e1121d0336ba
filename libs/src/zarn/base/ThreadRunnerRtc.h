#pragma once

#include "rtc/MessageHandler.h"
#include "rtc/Thread.h"
#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// The runner of an rtc thread: tasks wait in the time-ordered queue and the thread's message
// loop runs them, one per message. One runner exists per thread, made on first use and never
// destroyed.
class ThreadRunnerRtc : public rtc::MessageHandler, public ThreadRunner {
 public:
  // The calling thread's runner, bound to its current rtc::Thread. On a thread that is not an
  // rtc thread the runner has no thread: it only answers IsCurrent and runs nothing.
  static ThreadRunnerRtc* Current();
  // The runner of `thread`, fetched on that thread by a blocking send (inline on the thread
  // itself). Null when the thread is not running.
  static ThreadRunnerRtc* RunnerFor(rtc::Thread* thread);

  ~ThreadRunnerRtc() override;

  using ThreadRunner::RunAsync;
  void RunAsync(Task task, const TimeVal& delay) override;
  void RunSync(Task task) override;
  bool IsCurrent() override;

  void OnMessage(rtc::Message* msg) override;

  rtc::Thread* thread() const { return thread_; }

 private:
  explicit ThreadRunnerRtc(rtc::Thread* thread) : thread_(thread) {}

  DelayedTaskQueue queue_;
  rtc::Thread* const thread_;
};

}  // namespace zarn
