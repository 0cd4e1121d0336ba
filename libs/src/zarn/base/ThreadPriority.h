#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>

namespace zarn {

enum class ThreadPriority : int32_t {
  BelowNormal = 0,
  Normal = 1,
  AboveNormal = 2,
  Highest = 3,
  TimeCritical = 4,
};

// Kernel id of the calling thread; what SetThreadPriority takes as the thread's handle.
pid_t CurrentThreadId();

// Applies a priority to a thread. Linux has no per-thread priority classes for ordinary
// threads; each priority maps onto a nice value of the thread. Raising a thread above normal
// needs CAP_SYS_NICE: without it the call fails, is logged and the thread stays at normal.
// Time critical first asks for the lowest real-time round-robin priority, which runs the thread
// ahead of every ordinary thread however busy the machine is (what a timer thread that must
// wake on time needs); where that is refused it quietly takes its nice value instead.
// A value outside 0-4 returns false without touching the thread.
bool SetThreadPriority(pid_t thread, ThreadPriority priority);

// The nice value a priority maps to (BelowNormal 5 ... TimeCritical -15); empty outside 0-4.
std::optional<int> NiceValueFor(ThreadPriority priority);

// Test seam: replaces the system call that sets a thread's nice value. Returns 0 or an errno.
using SetNiceFunction = int (*)(pid_t thread, int nice);
void SetNiceFunctionForTesting(SetNiceFunction fn);
// Test seam: replaces the system call that puts a thread under the real-time round-robin policy
// at `priority`. Returns 0 or an errno.
using SetRealTimeFunction = int (*)(pid_t thread, int priority);
void SetRealTimeFunctionForTesting(SetRealTimeFunction fn);

}  // namespace zarn
