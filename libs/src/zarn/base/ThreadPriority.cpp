/*
 * Applies a priority to a thread, named by its kernel id, as a nice value or a real-time policy.
 * SetThreadPriority looks up the nice value first, tries the real-time policy for TimeCritical
 * alone, and otherwise sets the nice value, whose failure is logged. Both system calls go through
 * atomic pointers, so a test can swap them while other threads read them.
 */
#include "zarn/base/ThreadPriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

#include "zarn/base/Logger.h"

namespace zarn {
namespace {

int SystemSetNice(pid_t thread, int nice) {
  // Linux keeps a nice value per thread, so a thread id given with PRIO_PROCESS changes that
  // thread alone.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0 ? 0 : errno;
}

std::atomic<SetNiceFunction> g_set_nice{&SystemSetNice};

int SystemSetRealTime(pid_t thread, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // Children started from this thread go back to the ordinary policy.
  return sched_setscheduler(thread, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

std::atomic<SetRealTimeFunction> g_set_real_time{&SystemSetRealTime};

std::shared_ptr<Logger::LogComponent> ThreadLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr* const log =
      new LogComponentPtr(Logger::Instance()->CreateComponent("thread", {}));
  return *log;
}

}  // namespace

pid_t CurrentThreadId() {
  // Asked of the kernel once per thread and then kept.
  thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

std::optional<int> NiceValueFor(ThreadPriority priority) {
  switch (priority) {
    case ThreadPriority::BelowNormal:
      return 5;
    case ThreadPriority::Normal:
      return 0;
    case ThreadPriority::AboveNormal:
      return -5;
    case ThreadPriority::Highest:
      return -10;
    case ThreadPriority::TimeCritical:
      return -15;
  }
  // Reached by values cast from outside the enumerators.
  return std::nullopt;
}

bool SetThreadPriority(pid_t thread, ThreadPriority priority) {
  const std::optional<int> nice = NiceValueFor(priority);
  if (!nice) return false;
  // A refusal falls through to the nice value without being logged.
  if (priority == ThreadPriority::TimeCritical &&
      g_set_real_time.load()(thread, sched_get_priority_min(SCHED_RR)) == 0) {
    return true;
  }
  const int error = g_set_nice.load()(thread, *nice);
  if (error != 0) {
    ThreadLog()->Log(Logger::Level::Error, "Could not set thread prirority: {}", error);
    return false;
  }
  return true;
}

void SetNiceFunctionForTesting(SetNiceFunction fn) { g_set_nice.store(fn ? fn : &SystemSetNice); }

void SetRealTimeFunctionForTesting(SetRealTimeFunction fn) {
  g_set_real_time.store(fn ? fn : &SystemSetRealTime);
}

}  // namespace zarn
