#pragma once

// The hot key broadcast of the message family, recorded by the secure attention family.
// Internal to the stand-in.

#include <string>

#include "win32/Messages.h"

namespace win32::detail {

void RecordHotKeyBroadcast(WPARAM wParam, LPARAM lParam);
// The names of the process's window station and the calling thread's desktop.
std::string CurrentStationName();
std::string CurrentDesktopName();

}  // namespace win32::detail
