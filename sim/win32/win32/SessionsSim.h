#pragma once

// Control side of sessions, the input desktop and the desktop shell.

#include <string>
#include <vector>

#include "win32/Sessions.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct Session {
  DWORD id = 1;
  std::string station = "Console";
  std::string user = {};  // empty: nobody is signed in
  std::string domain = {};
  std::string sid = {};
  WTS_CONNECTSTATE_CLASS state = WTSActive;
  bool console = false;  // attached to the physical console
  bool locked = false;
  std::string inputDesktop = "Default";
  DWORD shellPid = 0;  // the desktop shell's process, 0 when none runs

  friend bool operator==(const Session&, const Session&) = default;
};

// Until set, the machine has the services session 0 and the console session 1, where "User"
// is signed in.
std::vector<Session> Sessions();
void SetSessions(const std::vector<Session>& sessions);
// The identity of a process of the session's user (medium integrity, not a service).
Identity SessionUser(const Session& session);
// The machine has the one session `id` with `user` signed in, and this process runs in it
// (keeping its own account).
void JoinOnlySession(DWORD id, const std::string& user);

void SetInputDesktop(DWORD session, const std::string& name);

// Sends WM_WTSSESSION_CHANGE (change, session) to each window of this process registered for
// that session's notifications; returns how many window procedures ran.
int EmitSessionChange(DWORD session, DWORD change);

// How LockWorkStation behaves from now on: the lock shows on the `showsOnCall`-th call counted
// from here (0: it never shows). Reset() restores showing on the first call.
struct LockBehaviour {
  int showsOnCall = 1;
};
void SetLockBehaviour(const LockBehaviour& behaviour);
void SetShell(DWORD session, DWORD pid);

}  // namespace win32::sim
