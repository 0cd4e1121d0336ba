#pragma once

// Priorities: recorded, not applied.

#include "win32/Types.h"

namespace win32 {

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
DWORD GetPriorityClass(HANDLE process);

}  // namespace win32
