#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {
namespace {

struct StartArgs {
  std::shared_ptr<Event> gate;
  ThreadPriority priority;
  std::string name;  // carried for the record only; nothing applies or reads it
};

}  // namespace

std::unique_ptr<ThreadRunnerStdThread> ThreadRunnerStdThread::Create(const std::string& name,
                                                                     ThreadPriority priority) {
  std::unique_ptr<ThreadRunnerStdThread> runner(new ThreadRunnerStdThread());
  auto args = std::make_unique<StartArgs>(StartArgs{std::make_shared<Event>(), priority, name});
  auto gate = args->gate;
  runner->running_ = true;
  ThreadRunnerStdThread* self = runner.get();
  runner->thread_ = std::thread([self, args = std::move(args)]() {
    // Never touch the runner before it knows its own thread.
    args->gate->Wait(false);
    if (args->priority != ThreadPriority::Normal)
      SetThreadPriority(CurrentThreadId(), args->priority);
    self->Loop();
  });
  runner->thread_id_ = runner->thread_.get_id();
  gate->Set();
  return runner;
}

ThreadRunnerStdThread::~ThreadRunnerStdThread() {
  Quit();
  queue_.Clear();
}

void ThreadRunnerStdThread::RunAsync(Task task, const TimeVal& delay) {
  queue_.Push(std::move(task), delay);
  // A busy thread looks at the queue again before it sleeps (see Loop), so only a sleeping one
  // needs the wake event. The queue's lock orders this read after the loop's store. The event
  // lives as long as the runner, which outlives its posters.
  if (sleeping_.load()) wake_.SetOutsideLock();
}

void ThreadRunnerStdThread::RunAsyncAt(Task task, const TimeVal& due) {
  queue_.PushAt(std::move(task), due);
  if (sleeping_.load()) wake_.SetOutsideLock();
}

void ThreadRunnerStdThread::RunSync(Task task) { RunSyncByPosting(std::move(task)); }

bool ThreadRunnerStdThread::IsCurrent() { return std::this_thread::get_id() == thread_id_; }

void ThreadRunnerStdThread::Quit() {
  if (IsCurrent()) {
    running_ = false;
    return;
  }
  if (!thread_.joinable()) return;
  RunAsync([this] { running_ = false; }, TimeVal());
  thread_.join();
}

void ThreadRunnerStdThread::Loop() {
  for (;;) {
    // Every task due at the start of the turn, in order; tasks they post run in a later turn.
    queue_.RunDue(running_);
    if (!running_) return;
    // Announce the sleep before the last look at the queue: a post that this look misses sees
    // the flag and sets the wake event, so the wait below returns at once.
    sleeping_.store(true);
    const std::optional<TimeVal> next_due = queue_.NextDue();
    if (!next_due) {
      wake_.Wait(true);
    } else if (!next_due->IsZero()) {
      // Measured after the turn: a long task must not push the next one back by its duration.
      // The wait is in microseconds, so a sub-millisecond remainder never wakes the loop early;
      // an early wake-up (a post) simply runs nothing and re-arms.
      const TimeVal delay = TimeVal::Until(*next_due, TimeVal::Now());
      if (!delay.IsZero()) wake_.Wait(delay, true);
    }
    sleeping_.store(false);
  }
}

}  // namespace zarn
