#pragma once

// Desktops: the input desktop of the caller's session, by name. Only LocalSystem may open the
// "Winlogon" desktop; others get ERROR_ACCESS_DENIED.

#include "win32/Types.h"

namespace win32 {

constexpr int UOI_NAME = 2;
constexpr ACCESS_MASK DESKTOP_READOBJECTS = 0x0001;
constexpr ACCESS_MASK DESKTOP_SWITCHDESKTOP = 0x0100;

HDESK OpenInputDesktop(DWORD flags, BOOL inherit, ACCESS_MASK access);
BOOL CloseDesktop(HDESK desktop);
// Only UOI_NAME is modelled; `length` and `needed` count bytes.
BOOL GetUserObjectInformationW(HDESK object, int index, PVOID info, DWORD length, DWORD* needed);

// The desktop shell's window in the caller's session; null when no shell runs.
HWND GetShellWindow();
// The thread that owns the window, and its process in `processId`; 0 for an unknown window.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

}  // namespace win32
