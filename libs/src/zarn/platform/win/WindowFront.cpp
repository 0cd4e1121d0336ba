#include "zarn/platform/win/WindowFront.h"

#include "win32/Windows.h"

namespace zarn {
namespace {

// Stops at the first window of this process and hands it back through `param`.
win32::BOOL TakeOwnWindow(win32::HWND window, win32::LPARAM param) {
  win32::DWORD processId = 0;
  win32::GetWindowThreadProcessId(window, &processId);
  if (processId != win32::GetCurrentProcessId()) return win32::TRUE;
  *reinterpret_cast<win32::HWND*>(param) = window;
  return win32::FALSE;
}

}  // namespace

void BringProcessWindowToFront() {
  win32::HWND found = nullptr;
  win32::EnumWindows(&TakeOwnWindow, reinterpret_cast<win32::LPARAM>(&found));
  if (found) win32::SwitchToThisWindow(found, win32::FALSE);
}

}  // namespace zarn
