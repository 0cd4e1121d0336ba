#pragma once

// Priorities: recorded, not applied. Sleeping: real, unless a test hooks it.

#include "win32/Types.h"

namespace win32 {

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
DWORD GetPriorityClass(HANDLE process);

// Thread priorities, per thread; only the calling thread (GetCurrentThread()) is modelled.
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
// Values other than the ones above fail with ERROR_INVALID_PARAMETER.
BOOL SetThreadPriority(HANDLE thread, int priority);
// THREAD_PRIORITY_ERROR_RETURN with the last error on failure.
int GetThreadPriority(HANDLE thread);

void Sleep(DWORD milliseconds);

// The system timer resolution a process asks for; each begin needs its end with the same period.
using MMRESULT = UINT;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT TIMERR_NOCANDO = 97;
// Periods of 1 to 1,000,000 ms are accepted; others answer TIMERR_NOCANDO.
MMRESULT timeBeginPeriod(UINT period);
// TIMERR_NOCANDO for a period that has no open begin.
MMRESULT timeEndPeriod(UINT period);

// ---- Local time ----
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
// The wall clock in the local time zone, or the time a test set (sim::SetLocalTime).
void GetLocalTime(SYSTEMTIME* time);

}  // namespace win32
