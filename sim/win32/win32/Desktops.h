#pragma once

// Desktops: the input desktop of the caller's session, desktops by name and the calling
// thread's desktop. Only LocalSystem may open the "Winlogon" desktop; others get
// ERROR_ACCESS_DENIED. A thread starts on the process's startup desktop, "Default", whose handle
// (from GetThreadDesktop) needs no closing.

#include "win32/Types.h"

namespace win32 {

constexpr int UOI_NAME = 2;
constexpr ACCESS_MASK DESKTOP_READOBJECTS = 0x0001;
constexpr ACCESS_MASK DESKTOP_SWITCHDESKTOP = 0x0100;

HDESK OpenInputDesktop(DWORD flags, BOOL inherit, ACCESS_MASK access);
// "Default", "Winlogon", "Screen-saver" and the session's input desktop exist (names compared
// ignoring case); others fail with ERROR_FILE_NOT_FOUND. Only `flags` 0 is modelled.
HDESK OpenDesktopW(LPCWSTR name, DWORD flags, BOOL inherit, ACCESS_MASK access);
BOOL CloseDesktop(HDESK desktop);
// Only the calling thread's id is modelled.
HDESK GetThreadDesktop(DWORD threadId);
// The caller keeps its handle; the thread uses that desktop from now on.
BOOL SetThreadDesktop(HDESK desktop);
// Only UOI_NAME is modelled; `length` and `needed` count bytes.
BOOL GetUserObjectInformationW(HDESK object, int index, PVOID info, DWORD length, DWORD* needed);

// ---- Window stations ----
//
// A process starts in its window station: "WinSta0" for a process of a user, the service
// station "Service-0x0-3e7$" for a service. Only "WinSta0" (compared ignoring case) can be
// opened; others fail with ERROR_FILE_NOT_FOUND.

constexpr ACCESS_MASK WINSTA_ALL_ACCESS = 0x037F;

HWINSTA OpenWindowStationW(LPCWSTR name, BOOL inherit, ACCESS_MASK access);
// The process's window station; its startup handle needs no closing.
HWINSTA GetProcessWindowStation();
BOOL SetProcessWindowStation(HWINSTA station);
// The process's current window station cannot be closed (ERROR_BUSY).
BOOL CloseWindowStation(HWINSTA station);

// The desktop shell's window in the caller's session; null when no shell runs.
HWND GetShellWindow();
// The thread that owns the window, and its process in `processId`; 0 for an unknown window.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

}  // namespace win32
