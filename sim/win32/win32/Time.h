#pragma once

// Priorities: recorded, not applied. Sleeping: real, unless a test hooks it.

#include "win32/Types.h"

namespace win32 {

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
DWORD GetPriorityClass(HANDLE process);

void Sleep(DWORD milliseconds);

}  // namespace win32
