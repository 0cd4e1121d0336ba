#pragma once

#include <cstdint>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"

namespace zarn {

// Turns the session-change notifications of the process's own Windows session into
// SessionChanged, emitted on the broadcast window's thread ("com.tevlo.hwnd.broadcast") inside
// its window procedure; subscribers move their work to their own runners. Start and stop are
// called from the owner's thread.
class SessionChangeNotify {
 public:
  explicit SessionChangeNotify(const LogComponentPtr& parentLog);
  ~SessionChangeNotify();
  SessionChangeNotify(const SessionChangeNotify&) = delete;
  SessionChangeNotify& operator=(const SessionChangeNotify&) = delete;

  void StartNotifications();
  void StopNotifications();
  // Whether the session is connected or active; true when that cannot be found out.
  bool IsCurrentSessionActive();

  signals::signal<void()> SessionChanged;

 private:
  void OnSessionChange(uint32_t kind, uint32_t sessionId);

  bool started_ = false;
  LogComponentPtr log_;
  SignalConnections connections_;
};

// Locked when the input desktop is the logon desktop, else by the session's locked flag (false
// when the session cannot be read). Logs on the component "sessnot".
bool IsCurrentSessionLocked();

// Locks the workstation and makes sure the lock screen shows: up to four times it locks, waits
// two seconds, taps Escape and checks. False when locking fails or the lock never shows.
bool LockWorkStationAndVerify(Logger::LogComponent& log);

}  // namespace zarn
