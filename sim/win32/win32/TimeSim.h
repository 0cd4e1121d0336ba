#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "win32/Time.h"

namespace win32::sim {

struct AppliedPriority {
  std::string what = {};  // "process", or "thread <id>"
  DWORD value = 0;          // a thread's value as its DWORD bits (-2 reads 0xFFFFFFFE)
};
std::vector<AppliedPriority> AppliedPriorities();

// Sleep calls the hook instead of sleeping (a test advances its manual clock there); null
// restores real sleeping, as Reset() does.
void SetSleepHook(std::function<void(DWORD milliseconds)> hook);

// The timer periods this process holds now (one entry per begin without its end), ascending.
std::vector<UINT> TimerPeriods();

// GetLocalTime answers `time` from now on (the clock stands still); nullopt restores the wall
// clock, as Reset() does.
void SetLocalTime(std::optional<SYSTEMTIME> time);

}  // namespace win32::sim
