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
  wake_.Set();
}

void ThreadRunnerStdThread::RunAsyncAt(Task task, const TimeVal& due) {
  queue_.PushAt(std::move(task), due);
  wake_.Set();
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
  std::optional<TimeVal> next_due;
  for (;;) {
    // One task per turn. The next due time is read in the same lock; a post made while the
    // task ran sets the wake event, so the wait below returns at once instead of missing it.
    queue_.RunNextIfDue(next_due);
    if (!running_) return;
    if (!next_due) {
      wake_.Wait(true);
      continue;
    }
    // Measured after the task: a long task must not push the next one back by its duration.
    // The wait is in microseconds, so a sub-millisecond remainder never wakes the loop early;
    // an early wake-up (a post) simply runs nothing and re-arms.
    const TimeVal delay = TimeVal::Until(*next_due, TimeVal::Now());
    if (!delay.IsZero()) wake_.Wait(delay, true);
  }
}

}  // namespace zarn
