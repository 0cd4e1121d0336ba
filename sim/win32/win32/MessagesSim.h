#pragma once

// Control side of messages and windows. Reset() forgets the registered classes but leaves
// windows and queues alone: they belong to threads that are still running, and a thread's queue
// and windows go when the thread ends.

#include <optional>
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

// Windows that a toolkit made on its own (a Qt window's native id here) are unknown to the
// window calls and fail with ERROR_INVALID_WINDOW_HANDLE. Accepted, such an id becomes a
// top-level window of the style calls (GetWindowLongPtrW / SetWindowLongPtrW with
// GWL_EXSTYLE, SetWindowPos, SetWindowDisplayAffinity) the first time one of them names it:
// it gets no messages and no procedure. Reset() ends the acceptance and forgets them.
void AcceptForeignWindows(bool accept);

// What the style calls left on a window: its extended style, whether it is top-most, its
// display affinity, and how often SetWindowPos put it at HWND_TOPMOST. Empty for a window
// never created or named.
struct WindowStyleRecord {
  DWORD exStyle = 0;
  bool topmost = false;
  DWORD displayAffinity = WDA_NONE;
  int topmostCalls = 0;
};
std::optional<WindowStyleRecord> WindowStyles(HWND window);

}  // namespace win32::sim
