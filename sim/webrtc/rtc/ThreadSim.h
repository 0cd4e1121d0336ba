#pragma once

#include <cstdint>

// Control side of the rtc threads and clock, for tests only.
namespace rtc::sim {

using ClockFn = int64_t (*)();
// Replaces the millisecond clock behind rtc::TimeMillis (null restores the steady clock).
void SetClock(ClockFn millis);
// Wakes every live thread so that delayed messages due on the swapped clock run.
void ClockAdvanced();
// The next Thread::Start fails with this error, left in the win32 stand-in's last error.
void FailNextThreadStart(int error);
// rtc::Thread objects alive in the process (leak check).
int LiveThreads();

}  // namespace rtc::sim
