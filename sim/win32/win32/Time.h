#pragma once

// Priorities: recorded, not applied. Sleeping: real, unless a test hooks it.

#include "win32/Types.h"

namespace win32 {

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
DWORD GetPriorityClass(HANDLE process);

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
