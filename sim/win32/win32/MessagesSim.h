#pragma once

// Control side of messages and windows. Reset() forgets the registered classes but leaves
// windows and queues alone: they belong to threads that are still running, and a thread's queue
// and windows go when the thread ends.

#include <string>
#include <vector>

#include "win32/Messages.h"
#include "win32/SimCore.h"

namespace win32::sim {

// Sends a message to every top-level window of this process, as the system sends its
// broadcasts (WM_POWERBROADCAST, WM_DISPLAYCHANGE, WM_WTSSESSION_CHANGE), one window after the
// other. A window whose thread has not taken the message within `timeoutMs` is skipped.
// Returns how many window procedures ran.
int Broadcast(UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs = 5000);

struct WindowInfo {
  HWND hwnd = nullptr;
  std::u16string className = {};
  DWORD threadId = 0;
  bool messageOnly = false;
  bool topLevel = false;
};
// The process's windows, in creation order.
std::vector<WindowInfo> Windows();

}  // namespace win32::sim
