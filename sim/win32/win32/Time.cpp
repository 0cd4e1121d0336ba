/*
 * Keeps the priorities a process and its threads ask for, and carries out Sleep. A priority setter
 * checks for a fault, then the handle, then the value; only a call that passes all three is stored
 * and added to the record that AppliedPriorities copies out. The process class and the record
 * share one mutex, while a thread's own priority is thread-local. Reset callbacks restore the
 * normal class, empty the record and remove the sleep hook.
 */
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/Processes.h"
#include "win32/TimeSim.h"
#include "win32/internal/Call.h"

namespace win32 {
namespace {

struct PriorityState {
  std::mutex mutex;
  DWORD processClass = NORMAL_PRIORITY_CLASS;
  std::vector<sim::AppliedPriority> applied;
};
// Built once on first use and never deleted, so the pointer held by the reset callback stays valid
// until the process ends.
PriorityState& Priorities() {
  static auto* state = [] {
    auto* s = new PriorityState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->processClass = NORMAL_PRIORITY_CLASS;
      s->applied.clear();
    });
    return s;
  }();
  return *state;
}

bool KnownClass(DWORD value) {
  switch (value) {
    case IDLE_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
    case NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:
      return true;
    default:
      return false;
  }
}

}  // namespace

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
  detail::ApiCall call("SetPriorityClass", {}, std::to_string(priorityClass));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (process != GetCurrentProcess()) {
    call.Unmodelled("another process");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!KnownClass(priorityClass)) return call.FailBool(ERROR_INVALID_PARAMETER);
  auto& s = Priorities();
  std::lock_guard lock(s.mutex);
  s.processClass = priorityClass;
  // Every successful call adds an entry, so setting the same class twice records it twice.
  s.applied.push_back({"process", priorityClass});
  return call.Return(TRUE);
}

DWORD GetPriorityClass(HANDLE process) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    // 0 is not one of the classes KnownClass accepts, so it can mark the failure.
    return 0;
  }
  auto& s = Priorities();
  std::lock_guard lock(s.mutex);
  return s.processClass;
}

namespace {

// Needs no lock, since each thread reads and writes its own copy. A new thread starts at normal,
// whatever its creator had set.
thread_local int tThreadPriority = THREAD_PRIORITY_NORMAL;

bool KnownThreadPriority(int value) {
  switch (value) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

BOOL SetThreadPriority(HANDLE thread, int priority) {
  detail::ApiCall call("SetThreadPriority", {}, std::to_string(priority));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (thread != GetCurrentThread()) {
    call.Unmodelled("another thread");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!KnownThreadPriority(priority)) return call.FailBool(ERROR_INVALID_PARAMETER);
  tThreadPriority = priority;
  auto& s = Priorities();
  std::lock_guard lock(s.mutex);
  // The thread's id goes into the text because all threads share this one record.
  s.applied.push_back(
      {"thread " + std::to_string(GetCurrentThreadId()), static_cast<DWORD>(priority)});
  return call.Return(TRUE);
}

int GetThreadPriority(HANDLE thread) {
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    // 0 would read as THREAD_PRIORITY_NORMAL, so failure needs a value outside the known
    // priorities.
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return tThreadPriority;
}

namespace {

struct SleepState {
  std::mutex mutex;
  std::function<void(DWORD)> hook;
};
SleepState& Sleeping() {
  static auto* state = [] {
    auto* s = new SleepState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->hook = nullptr;
    });
    return s;
  }();
  return *state;
}

}  // namespace

void Sleep(DWORD milliseconds) {
  // The hook is copied under the lock and called after its release. A hook that calls Sleep or
  // SetSleepHook would otherwise lock the same mutex twice, and a slow one would hold up other
  // threads. A call under way keeps its copy when the hook is replaced.
  std::function<void(DWORD)> hook;
  {
    auto& s = Sleeping();
    std::lock_guard lock(s.mutex);
    hook = s.hook;
  }
  if (hook) {
    hook(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace sim {

void SetSleepHook(std::function<void(DWORD milliseconds)> hook) {
  auto& s = Sleeping();
  std::lock_guard lock(s.mutex);
  s.hook = std::move(hook);
}

std::vector<AppliedPriority> AppliedPriorities() {
  auto& s = Priorities();
  std::lock_guard lock(s.mutex);
  // The copy is made before the lock is released, so later calls do not change the caller's list.
  return s.applied;
}
}  // namespace sim

}  // namespace win32
