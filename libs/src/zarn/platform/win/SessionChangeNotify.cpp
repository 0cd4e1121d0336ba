/*
 * Passes session-change messages on as SessionChanged, reports whether the process's session is
 * active or locked, and locks the workstation with a check. Messages reach a slot on the shared
 * broadcast window, which hands them to OnSessionChange to be logged and emitted. started_ pairs
 * StartNotifications with StopNotifications, and the destructor stops too. The state queries do
 * not depend on the notifications: they ask Windows on each call.
 */
#include "zarn/platform/win/SessionChangeNotify.h"

#include <mutex>

#include "win32/Windows.h"
#include "zarn/base/BroadcastWindow.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/ThreadRunnerWin.h"
#include "zarn/platform/win/SessionInfo.h"

namespace zarn {
namespace {

Logger::LogComponent& SessNotLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("sessnot", {}));
  return *log;
}

using QuerySessionInformation = win32::BOOL (*)(win32::HANDLE, win32::DWORD, win32::WTS_INFO_CLASS,
                                                win32::LPWSTR*, win32::DWORD*);

// Resolved once per process, on first use.
QuerySessionInformation QueryFunction() {
  static std::once_flag once;
  static QuerySessionInformation function = nullptr;
  // The result is kept even if it is null, so a failed lookup is not repeated and the caller has
  // to check the pointer.
  std::call_once(once, [] {
    function = reinterpret_cast<QuerySessionInformation>(
        LoadSystemLibraryProc("WTSQuerySessionInformationW", u"Wtsapi32.dll"));
  });
  return function;
}

// Presses and releases Escape, which dismisses the lock screen's curtain.
void TapEscape() {
  // Press and release are sent as separate inputs with a 30 ms pause after each, so one tap holds
  // the calling thread for about 60 ms.
  win32::INPUT input{};
  input.type = win32::INPUT_KEYBOARD;
  input.ki.wVk = win32::VK_ESCAPE;
  input.ki.dwFlags = 0;
  win32::SendInput(1, &input, sizeof input);
  win32::Sleep(30);
  input.ki.dwFlags = win32::KEYEVENTF_KEYUP;
  win32::SendInput(1, &input, sizeof input);
  win32::Sleep(30);
}

}  // namespace

SessionChangeNotify::SessionChangeNotify(const LogComponentPtr& parentLog)
    : log_(parentLog->CreateChild("sesschange")), connections_(nullptr, "sesschange") {}

SessionChangeNotify::~SessionChangeNotify() { StopNotifications(); }

void SessionChangeNotify::StartNotifications() {
  if (started_) return;
  started_ = true;
  BroadcastWindow& window = ThreadRunnerWin::GetBroadcastRunner()->GetBroadcastWindow();
  // The slot is connected before the registration, so the first notification already finds it. If
  // registration fails, the slot and started_ both stay: a second start does nothing, and a stop
  // still disconnects.
  connections_.Add(window.WindowMessage.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](win32::HWND, win32::UINT message, win32::WPARAM wParam,
                           win32::LPARAM lParam, win32::LRESULT&) {
        // The slot sees the window's other messages too. For this one, wParam carries the kind of
        // change and lParam the session id.
        if (message == win32::WM_WTSSESSION_CHANGE)
          OnSessionChange(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
      })));
  if (!win32::WTSRegisterSessionNotification(window.Window(), win32::NOTIFY_FOR_THIS_SESSION))
    log_->Log(Logger::Error, "WTSRegisterSessionNotification failed: {}", win32::GetLastError());
}

void SessionChangeNotify::StopNotifications() {
  if (!started_) return;
  win32::WTSUnRegisterSessionNotification(
      ThreadRunnerWin::GetBroadcastRunner()->GetBroadcastWindow().Window());
  // Waits for a notification being handled on the broadcast thread.
  connections_.DisconnectAll(true);
  started_ = false;
}

void SessionChangeNotify::OnSessionChange(uint32_t kind, uint32_t sessionId) {
  log_->Log(Logger::Debug, "Session id: {} state changed to: {}", sessionId, kind);
  if (kind == win32::WTS_SESSION_LOCK) log_->Log(Logger::Debug, "Session was locked");
  if (kind == win32::WTS_SESSION_UNLOCK) log_->Log(Logger::Debug, "Session was unlocked");
  SessionChanged();
}

bool SessionChangeNotify::IsCurrentSessionActive() {
  win32::DWORD session = 0;
  if (!win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session)) {
    log_->Log(Logger::Error, "ProcessIdToSessionId failed: 0x{:x}", win32::GetLastError());
    return true;
  }
  win32::LPWSTR buffer = nullptr;
  win32::DWORD bytes = 0;
  const QuerySessionInformation query = QueryFunction();
  bool queried = false;
  if (query) {
    queried = query(win32::WTS_CURRENT_SERVER_HANDLE, session, win32::WTSConnectState, &buffer,
                    &bytes) != win32::FALSE;
  } else {
    // Sets an error code so that the shared failure branch below does not log one left over from
    // an earlier call.
    win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!queried) {
    log_->Log(Logger::Error, "WTSQuerySessionInformation failed: {}", win32::GetLastError());
    return true;
  }
  // The state is copied out before the buffer that holds it is freed.
  const auto state = *reinterpret_cast<const win32::WTS_CONNECTSTATE_CLASS*>(buffer);
  win32::WTSFreeMemory(buffer);
  return state == win32::WTSActive || state == win32::WTSConnected;
}

bool IsCurrentSessionLocked() {
  // The desktop check comes first, so a lock visible there is reported even when the session query
  // would fail.
  if (IsInputDesktopLogon(SessNotLog())) return true;
  const auto info = GetCurrentSessionInfo(SessNotLog());
  return info ? info->locked : false;
}

bool LockWorkStationAndVerify(Logger::LogComponent& log) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A refused call ends the loop at once. Success only means that locking has begun, because
    // LockWorkStation works asynchronously; that is why the result is checked after a wait.
    if (!win32::LockWorkStation()) {
      log.Log(Logger::Error, "Unable to lock workstation: {}", win32::GetLastError());
      return false;
    }
    // Each attempt blocks the caller for 2000 ms plus 60 ms of tapping, so a lock that never shows
    // costs about 4 * 2060 = 8240 ms.
    win32::Sleep(2000);
    TapEscape();
    if (IsCurrentSessionLocked()) return true;
  }
  return false;
}

}  // namespace zarn
