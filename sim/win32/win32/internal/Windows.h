#pragma once

// Lets the window family answer GetWindowThreadProcessId for its own windows.

#include <functional>

#include "win32/Types.h"

namespace win32::detail {

// `resolver` returns the owning thread id (0: not its window) and sets the process id.
void SetWindowOwnerResolver(std::function<DWORD(HWND window, DWORD* processId)> resolver);

}  // namespace win32::detail
