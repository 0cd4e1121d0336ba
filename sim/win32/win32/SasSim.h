#pragma once

// Control side of the secure attention sequence: every time it was raised.

#include <optional>
#include <string>
#include <vector>

#include "win32/Messages.h"
#include "win32/Sas.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct SasCall {
  std::string how;  // "SendSAS", or "WM_HOTKEY" for the hot key broadcast
  bool asUser = false;
  LPARAM lParam = 0;  // the hot key's
  // Where the caller stood: its process's window station and its thread's desktop.
  std::string station;
  std::string desktop;
  // HKLM "Software\Microsoft\Windows\CurrentVersion\Policies\System" "SoftwareSASGeneration"
  // as a DWORD at the time of the call; none when absent or not four bytes long.
  std::optional<DWORD> policy;
};
// Oldest first; Reset() clears them.
std::vector<SasCall> SasCalls();

}  // namespace win32::sim
