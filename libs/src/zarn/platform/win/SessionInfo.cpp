/*
 * Reads a session's user and state from Terminal Services and decides whether this process runs in
 * a remote session. GetCurrentSessionInfo looks up the process's session id and leaves the rest to
 * GetSessionInfo; both log a failure and return an empty result. IsRemoteSession works apart from
 * them and logs nothing.
 */
#include "zarn/platform/win/SessionInfo.h"

#include "win32/Windows.h"
#include "zarn/base/StringUtils.h"

namespace zarn {

std::optional<SessionInfo> GetSessionInfo(Logger::LogComponent& log, uint32_t session) {
  win32::LPWSTR buffer = nullptr;
  win32::DWORD bytes = 0;
  if (!win32::WTSQuerySessionInformationW(win32::WTS_CURRENT_SERVER_HANDLE, session,
                                          win32::WTSSessionInfoEx, &buffer, &bytes)) {
    log.Log(Logger::Error, "WtsQuerrySessionInformation failed: {}", win32::GetLastError());
    return std::nullopt;
  }
  // The record lies inside the buffer, so everything needed is copied into info before
  // WTSFreeMemory.
  const auto& record = reinterpret_cast<const win32::WTSINFOEXW*>(buffer)->Data;
  SessionInfo info;
  info.id = session;
  info.user.FromDomainAndUser(WideToUtf8(std::u16string(record.DomainName)),
                              WideToUtf8(std::u16string(record.UserName)));
  info.console = session == win32::WTSGetActiveConsoleSessionId();
  info.active =
      record.SessionState == win32::WTSActive || record.SessionState == win32::WTSConnected;
  // Any other flag value, an unknown state included, reads as not locked.
  info.locked = record.SessionFlags == win32::WTS_SESSIONSTATE_LOCK;
  win32::WTSFreeMemory(buffer);
  return info;
}

std::optional<SessionInfo> GetCurrentSessionInfo(Logger::LogComponent& log) {
  win32::DWORD session = 0;
  if (!win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session)) {
    log.Log(Logger::Error, "ProcessIdToSessionId failed: {}", win32::GetLastError());
    return std::nullopt;
  }
  return GetSessionInfo(log, session);
}

bool IsRemoteSession() {
  // A zero here does not settle it: the registry comparison below can still find the session
  // remote.
  if (win32::GetSystemMetrics(win32::SM_REMOTESESSION) != 0) return true;
  win32::HKEY key = nullptr;
  if (win32::RegOpenKeyExW(win32::HKEY_LOCAL_MACHINE,
                           u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\", 0,
                           win32::KEY_READ, &key) != win32::ERROR_SUCCESS) {
    return false;
  }
  win32::DWORD glass = 0;
  win32::DWORD size = sizeof(glass);
  const win32::LSTATUS rc = win32::RegQueryValueExW(key, u"GlassSessionId", nullptr, nullptr,
                                                    reinterpret_cast<win32::BYTE*>(&glass), &size);
  win32::RegCloseKey(key);
  // The value's type is not requested, so its size is checked before it is used as a DWORD.
  if (rc != win32::ERROR_SUCCESS || size != sizeof(glass)) return false;
  win32::DWORD mine = 0;
  if (!win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &mine)) return false;
  // With the glass in session 1, a process in session 2 is remote and one in session 1 is not.
  return glass != mine;
}

}  // namespace zarn
