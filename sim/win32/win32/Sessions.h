#pragma once

// Terminal-services sessions: the session table is shared by every process under the root.
// Session-change notifications reach the windows of this process that registered for them, as
// WM_WTSSESSION_CHANGE (wParam the change, lParam the session id).

#include "win32/Types.h"

namespace win32 {

enum WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9,
};

enum WTS_INFO_CLASS {
  WTSUserName = 5,
  WTSWinStationName = 6,
  WTSDomainName = 7,
  WTSConnectState = 8,
  WTSSessionInfoEx = 25,
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};

constexpr LONG WTS_SESSIONSTATE_UNKNOWN = -1;
constexpr LONG WTS_SESSIONSTATE_LOCK = 0;
constexpr LONG WTS_SESSIONSTATE_UNLOCK = 1;

// The level-1 part of WTSSessionInfoEx that the host reads.
struct WTSINFOEX_LEVEL1_W {
  ULONG SessionId;
  WTS_CONNECTSTATE_CLASS SessionState;
  LONG SessionFlags;
  WCHAR WinStationName[33];
  WCHAR UserName[21];
  WCHAR DomainName[18];
};
struct WTSINFOEXW {
  DWORD Level;
  WTSINFOEX_LEVEL1_W Data;
};

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;
constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           WTS_SESSION_INFOW** sessions, DWORD* count);
// The buffer is released with WTSFreeMemory.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                 LPWSTR* buffer, DWORD* bytes);
void WTSFreeMemory(PVOID memory);
// 0xFFFFFFFF when no session is attached to the console.
DWORD WTSGetActiveConsoleSessionId();
// The primary token of the user signed in to the session; the caller needs SeTcbPrivilege
// (LocalSystem). Also exported by "wtsapi32.dll" through the loader.
BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token);
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// Session changes, the wParam of WM_WTSSESSION_CHANGE.
constexpr DWORD WTS_CONSOLE_CONNECT = 1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 2;
constexpr DWORD WTS_REMOTE_CONNECT = 3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 4;
constexpr DWORD WTS_SESSION_LOGON = 5;
constexpr DWORD WTS_SESSION_LOGOFF = 6;
constexpr DWORD WTS_SESSION_LOCK = 7;
constexpr DWORD WTS_SESSION_UNLOCK = 8;
constexpr DWORD WTS_SESSION_REMOTE_CONTROL = 9;

constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
constexpr DWORD NOTIFY_FOR_ALL_SESSIONS = 1;

// The window must be one of this process's; registering it again changes its flags.
BOOL WTSRegisterSessionNotification(HWND window, DWORD flags);
BOOL WTSUnRegisterSessionNotification(HWND window);

// Locks the caller's session: once the lock shows, the session is locked, its input desktop is
// "Winlogon" and WTS_SESSION_LOCK is notified. Succeeding does not mean the lock showed.
BOOL LockWorkStation();

}  // namespace win32
