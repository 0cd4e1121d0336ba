#pragma once

#include <atomic>

#include "rtc/MessageHandler.h"
#include "rtc/Thread.h"
#include "zarn/base/DelayedTaskQueue.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// The runner of an rtc thread: tasks wait in the time-ordered queue and the thread's message
// loop runs them, one per message. One runner exists per thread, made on first use and never
// destroyed. At most one wake-up message is queued for a burst of posts: every further one
// would only be found and discarded by the thread. While no other message waits for the thread,
// one turn runs up to kMaxTasksPerTurn ready tasks in a row: a turn of the message loop costs
// more than a short task, and nothing else would run between them.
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

  // Message ids: a post's wake-up, and the one delayed message that waits for a timed task.
  static constexpr uint32_t kWakeId = 0;
  static constexpr uint32_t kDelayedId = 1;
  static constexpr int kMaxTasksPerTurn = 16;

  // Posts a wake-up unless one is queued already.
  void Wake();
  // Posts the wake-up whose flag the caller holds up.
  void PostWake();
  // A message other than this runner's delayed one waits for the thread.
  bool OthersWaiting() const;

  DelayedTaskQueue queue_;
  rtc::Thread* const thread_;
  // A wake-up message is queued and has not yet started to run. Set by whoever posts it; the
  // thread lowers it before it reads the queue, so that a post from then on queues its own.
  std::atomic<bool> wake_queued_{false};
  // Read and written on the thread only: the delayed message is queued.
  bool delayed_armed_ = false;
};

}  // namespace zarn
