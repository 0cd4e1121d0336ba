#pragma once

// Terminal-services sessions: the session table is shared by every process under the root.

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

}  // namespace win32
