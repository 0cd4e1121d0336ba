#include "zarn/base/ThreadPool.h"

#include <array>
#include <mutex>

namespace zarn {

ThreadPool::ThreadPool(ThreadPriority priority) : priority_(priority) {
  idle_.control().destroy = [](ThreadRunnerStdThread* runner) { delete runner; };
  idle_.control().create = [this] { return CreateNewThread(); };
}

ThreadPool::~ThreadPool() = default;

ThreadRunnerStdThread* ThreadPool::CreateNewThread() {
  auto runner = ThreadRunnerStdThread::Create("tp", priority_);
  // COM would be initialised for the multithreaded apartment here; there is nothing to set up
  // for a thread on this platform, so the first task is empty.
  runner->RunAsync([] {}, TimeVal());
  return runner.release();
}

void ThreadPool::RunAsync(Task task, const TimeVal& delay) {
  // A delayed task is not dropped: the lent thread waits for the delay, then runs it.
  ThreadRunnerStdThread* runner = Take();
  runner->RunAsync(
      [this, runner, task = std::move(task)]() mutable {
        task();
        task = nullptr;  // the closure's captures go before the thread is lent again
        Give(runner);
      },
      delay);
}

void ThreadPool::RunSync(Task task) {
  ThreadRunnerStdThread* runner = Take();
  runner->RunSync(std::move(task));
  Give(runner);
}

ThreadPool* ThreadPool::Get(ThreadPriority priority) {
  static std::array<ThreadPool*, 5> pools;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int p = 0; p < 5; ++p) pools[p] = new ThreadPool(static_cast<ThreadPriority>(p));
  });
  switch (priority) {
    case ThreadPriority::BelowNormal:
      return pools[0];
    case ThreadPriority::AboveNormal:
      return pools[2];
    case ThreadPriority::Highest:
      return pools[3];
    case ThreadPriority::TimeCritical:
      return pools[4];
    default:
      return pools[1];
  }
}

}  // namespace zarn
