/*
 * Simulates the terminal-services session calls on top of a session table kept as JSON in a store
 * file, which other processes can change too. Readers go through TableNow and use built-in default
 * sessions when the file holds no table; writers replace the text through UpdateSession or
 * SetSessions. Window registrations and the scripted lock behaviour live in this process's memory
 * instead, guarded by one mutex and cleared on reset. LockWorkStation joins the two: it marks the
 * session locked in the table, then EmitSessionChange messages the registered windows.
 */
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/MessagesSim.h"
#include "win32/Processes.h"
#include "win32/Security.h"
#include "win32/internal/Call.h"
#include "win32/internal/Machine.h"
#include "win32/internal/Processes.h"
#include "win32/internal/Sessions.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"

namespace win32 {
namespace {

// The console user of a machine nobody scripted: the first local account of the machine.
std::string DefaultUserSid() { return detail::MachineSid() + "-1001"; }

// The sessions of a machine nobody scripted, its console user having `consoleSid`.
std::vector<sim::Session> DefaultSessions(std::string consoleSid) {
  // Session 0 is given no user or SID here. WTSQueryUserToken answers ERROR_NO_TOKEN for a session
  // whose user is empty.
  sim::Session services;
  services.id = 0;
  services.station = "Services";
  services.state = WTSDisconnected;
  sim::Session console;
  console.id = 1;
  console.user = "User";
  console.domain = "ZARN-PC";
  console.sid = std::move(consoleSid);
  console.console = true;
  return {services, console};
}

// Looks up the machine's SID on each call, so callers that need only ids or desktops use a table
// built with an empty SID instead.
std::vector<sim::Session> DefaultSessions() { return DefaultSessions(DefaultUserSid()); }

// The keys must match those in FromJson. UpdateSession rewrites every entry, so a field missing
// from either function is lost at the next change.
nlohmann::json ToJson(const sim::Session& s) {
  return {{"id", s.id},
          {"station", s.station},
          {"user", s.user},
          {"domain", s.domain},
          {"sid", s.sid},
          {"state", s.state},
          {"console", s.console},
          {"locked", s.locked},
          {"inputDesktop", s.inputDesktop},
          {"shellPid", s.shellPid}};
}

// A missing key takes the fallback given here, so a hand-written table may name only the fields it
// needs. A value of the wrong type throws, and ParseTable catches it.
sim::Session FromJson(const nlohmann::json& j) {
  sim::Session s;
  s.id = j.value("id", DWORD{0});
  s.station = j.value("station", "");
  s.user = j.value("user", "");
  s.domain = j.value("domain", "");
  s.sid = j.value("sid", "");
  s.state = static_cast<WTS_CONNECTSTATE_CLASS>(j.value("state", 0));
  s.console = j.value("console", false);
  s.locked = j.value("locked", false);
  s.inputDesktop = j.value("inputDesktop", "Default");
  s.shellPid = j.value("shellPid", DWORD{0});
  return s;
}

detail::StoreFile& SessionsFile() {
  static auto* file = new detail::StoreFile("sessions.json");  // outlives exiting threads' calls
  return *file;
}

// The sessions the text holds; nullopt when it holds no table (the defaults apply).
std::optional<std::vector<sim::Session>> ParseTable(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so counts as no table.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<sim::Session> out;
  try {
    for (const auto& item : j) out.push_back(FromJson(item));
  } catch (const nlohmann::json::exception&) {
    // One bad entry rejects the whole table rather than leaving a partial one.
    return std::nullopt;
  }
  // An empty array is still a table: "[]" means a machine with no sessions, not the defaults.
  return out;
}

// Turns "no table" into a null pointer, so that ReadParsed can keep that result like a parsed one.
std::shared_ptr<const std::vector<sim::Session>> KeptTable(const std::string& text) {
  auto parsed = ParseTable(text);
  return parsed ? std::make_shared<const std::vector<sim::Session>>(std::move(*parsed)) : nullptr;
}

// The table as parsed, kept while the file stays the same: the input desktop is looked up for
// every injected input and every cursor read. A change by any process replaces the file, so the
// next look sees it. Null when the file holds no table or cannot be read: the defaults apply.
std::shared_ptr<const std::vector<sim::Session>> TableNow() {
  auto table = SessionsFile().ReadParsed<std::vector<sim::Session>, KeptTable>();
  // An empty result from the read and a null table both come out as null, so callers test one
  // pointer.
  return table ? std::move(*table) : nullptr;
}

// UpdateSession starts from this, so the first change on an unscripted machine writes the default
// sessions to the file, with the console user's SID as it was then.
std::vector<sim::Session> Parse(const std::string& text) {
  auto table = ParseTable(text);
  return table ? std::move(*table) : DefaultSessions();
}

std::string Serialize(const std::vector<sim::Session>& sessions) {
  // Starting from an array matters for an empty list: it is written as "[]" and reads back as a
  // table with no sessions.
  nlohmann::json j = nlohmann::json::array();
  for (const auto& s : sessions) j.push_back(ToJson(s));
  return j.dump(1);
}

// Blocks the session calls hand out, released with WTSFreeMemory.
detail::BlockTracker& Blocks() {
  static detail::BlockTracker blocks("wts");
  return blocks;
}
// The block is zeroed, so fields a caller does not fill read as 0, and it is recorded under the
// API's name until WTSFreeMemory.
void* NewBlock(size_t bytes, const char* api) {
  void* block = std::calloc(1, bytes);
  Blocks().Add(block, api);
  return block;
}

}  // namespace

namespace detail {

// Compares without regard to ASCII case, and lengths first because a string_view need not end in a
// null: "winlogon" matches "Winlogon", but "Win" does not. An unknown session gives false.
bool InputDesktopIs(DWORD id, std::string_view desktop) {
  const auto table = TableNow();
  // The defaults' desktops do not depend on the machine's SID: they are asked of a table made
  // once, so that no look at the machine's facts is paid for them.
  static const auto* defaults =
      new std::vector<sim::Session>(DefaultSessions(std::string()));  // never destroyed
  for (const auto& s : table ? *table : *defaults) {
    if (s.id == id)
      return s.inputDesktop.size() == desktop.size() &&
             ::strncasecmp(s.inputDesktop.data(), desktop.data(), desktop.size()) == 0;
  }
  return false;
}

// The first session of the table now that `match` accepts.
template <class Match>
std::optional<sim::Session> FirstSession(const Match& match) {
  // The shared pointer keeps this table alive during the search even if the file is replaced
  // meanwhile. The match is returned as a copy, so it outlives both the table and the local
  // defaults.
  const auto table = TableNow();
  std::vector<sim::Session> defaults;
  if (!table) defaults = DefaultSessions();
  for (const auto& s : table ? *table : defaults)
    if (match(s)) return s;
  return std::nullopt;
}

std::optional<sim::Session> FindSession(DWORD id) {
  return FirstSession([id](const sim::Session& s) { return s.id == id; });
}

std::optional<sim::Session> ConsoleSession() {
  return FirstSession([](const sim::Session& s) { return s.console; });
}

// Gives the id ConsoleSession would find, without looking up the machine's SID when the defaults
// apply.
std::optional<DWORD> ConsoleSessionId() {
  const auto table = TableNow();
  // The defaults' ids do not depend on the machine's SID (see InputDesktopIs).
  static const auto* defaults =
      new std::vector<sim::Session>(DefaultSessions(std::string()));  // never destroyed
  for (const auto& s : table ? *table : *defaults)
    if (s.console) return s.id;
  return std::nullopt;
}

// Reads, changes and rewrites the table inside one Update call. For an unknown id the callback
// leaves the text alone and returns false, and so does this function.
bool UpdateSession(DWORD id, const std::function<void(sim::Session&)>& change) {
  bool found = false;
  SessionsFile().Update([&](std::string& text) {
    auto sessions = Parse(text);
    // The loop does not stop at a match: if entries share an id, all of them change, while
    // FindSession returns the first.
    for (auto& s : sessions) {
      if (s.id != id) continue;
      change(s);
      found = true;
    }
    if (found) text = Serialize(sessions);
    return found;
  });
  return found;
}

}  // namespace detail

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           WTS_SESSION_INFOW** sessions, DWORD* count) {
  detail::ApiCall call("WTSEnumerateSessionsW");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    call.Unmodelled("remote server");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (reserved != 0 || version != 1 || !sessions || !count)
    return call.FailBool(ERROR_INVALID_PARAMETER);
  // Works on one copy, so the sizing loop and the filling loop below see the same sessions.
  const auto table = sim::Sessions();
  // One block: the entries, then their station names.
  size_t bytes = sizeof(WTS_SESSION_INFOW) * table.size();
  // Counts the terminator of each name: "Services" takes 9 units, 18 bytes. This must agree with
  // the copying below, or the names overrun the block.
  for (const auto& s : table) bytes += (detail::ToUtf16(s.station).size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<uint8_t*>(NewBlock(bytes, "WTSEnumerateSessionsW"));
  auto* entries = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  // The names lie in the same block as the entries that point to them, so one WTSFreeMemory
  // releases everything.
  auto* names = reinterpret_cast<WCHAR*>(block + sizeof(WTS_SESSION_INFOW) * table.size());
  for (size_t k = 0; k < table.size(); ++k) {
    const auto name = detail::ToUtf16(table[k].station);
    std::memcpy(names, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    entries[k] = {table[k].id, names, table[k].state};
    names += name.size() + 1;
  }
  *sessions = entries;
  *count = static_cast<DWORD>(table.size());
  return call.Return(TRUE);
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                 LPWSTR* buffer, DWORD* bytes) {
  detail::ApiCall call("WTSQuerySessionInformationW", std::to_string(sessionId),
                       "class " + std::to_string(infoClass));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    call.Unmodelled("remote server");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!buffer || !bytes) return call.FailBool(ERROR_INVALID_PARAMETER);
  // WTS_CURRENT_SESSION is a marker, not an id in the table, so it is resolved to the caller's
  // session before the look-up.
  if (sessionId == WTS_CURRENT_SESSION) sessionId = sim::CurrentIdentity().session;
  const auto session = detail::FindSession(sessionId);
  if (!session) return call.FailBool(ERROR_FILE_NOT_FOUND);
  // Hands out a string answer and completes the call. The byte count includes the terminator:
  // "User" gives 5 units, 10 bytes.
  auto text = [&](const std::string& value) {
    const auto wide = detail::ToUtf16(value);
    const size_t size = (wide.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<WCHAR*>(NewBlock(size, "WTSQuerySessionInformationW"));
    std::memcpy(block, wide.c_str(), size);
    *buffer = block;
    *bytes = static_cast<DWORD>(size);
    return call.Return(TRUE);
  };
  switch (infoClass) {
    case WTSUserName:
      return text(session->user);
    case WTSDomainName:
      return text(session->domain);
    case WTSWinStationName:
      return text(session->station);
    case WTSConnectState: {
      // The answer is a number, not text; the LPWSTR type of the out parameter is only a carrier,
      // and the caller casts it back.
      auto* block = static_cast<WTS_CONNECTSTATE_CLASS*>(
          NewBlock(sizeof(WTS_CONNECTSTATE_CLASS), "WTSQuerySessionInformationW"));
      *block = session->state;
      *buffer = reinterpret_cast<LPWSTR>(block);
      *bytes = sizeof *block;
      return call.Return(TRUE);
    }
    case WTSSessionInfoEx: {
      auto* info =
          static_cast<WTSINFOEXW*>(NewBlock(sizeof(WTSINFOEXW), "WTSQuerySessionInformationW"));
      info->Level = 1;
      info->Data.SessionId = session->id;
      info->Data.SessionState = session->state;
      // A missing user is tested first, so a session without one reports unknown even when it is
      // marked locked.
      info->Data.SessionFlags = session->user.empty() ? WTS_SESSIONSTATE_UNKNOWN
                                : session->locked     ? WTS_SESSIONSTATE_LOCK
                                                      : WTS_SESSIONSTATE_UNLOCK;
      // Cuts the text to capacity - 1 units so that the terminator fits: a domain keeps at most
      // 17. Each capacity passed below must not exceed the length of its array.
      auto copy = [](const std::string& from, WCHAR* to, size_t capacity) {
        const auto wide = detail::ToUtf16(from).substr(0, capacity - 1);
        std::memcpy(to, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
      };
      copy(session->station, info->Data.WinStationName, 33);
      copy(session->user, info->Data.UserName, 21);
      copy(session->domain, info->Data.DomainName, 18);
      *buffer = reinterpret_cast<LPWSTR>(info);
      *bytes = sizeof *info;
      return call.Return(TRUE);
    }
  }
  call.Unmodelled("class " + std::to_string(infoClass));
  return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
}

void WTSFreeMemory(PVOID memory) {
  // Memory is freed only if the tracker accepts its removal; null does nothing.
  if (memory && Blocks().Remove(memory)) std::free(memory);
}

DWORD WTSGetActiveConsoleSessionId() {
  const auto console = detail::ConsoleSession();
  // 0xFFFFFFFF is the value Windows documents for no session attached to the console.
  return console ? console->id : 0xFFFFFFFF;
}

BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token) {
  detail::ApiCall call("WTSQueryUserToken", std::to_string(sessionId));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!token) return call.FailBool(ERROR_INVALID_PARAMETER);
  // Checked before the look-up, so a caller without the privilege gets the same error whether or
  // not the session exists.
  if (!detail::HoldsPrivilege(sim::CurrentIdentity(), "SeTcbPrivilege"))
    return call.FailBool(ERROR_PRIVILEGE_NOT_HELD);
  const auto session = detail::FindSession(sessionId);
  if (!session) return call.FailBool(ERROR_FILE_NOT_FOUND);
  if (session->user.empty()) return call.FailBool(ERROR_NO_TOKEN);
  *token = detail::NewToken(sim::SessionUser(*session), TOKEN_ALL_ACCESS, TokenPrimary,
                            "session:" + std::to_string(sessionId), "WTSQueryUserToken");
  return call.Return(TRUE);
}

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  detail::ApiCall call("ProcessIdToSessionId", detail::CallText::Number(processId));
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!sessionId) return call.FailBool(ERROR_INVALID_PARAMETER);
  // The own process's session is asked often (at every input decision): it is found without
  // building the process's identity.
  if (processId == GetCurrentProcessId()) {
    *sessionId = detail::CurrentSessionId();
    return call.Return(TRUE);
  }
  const auto process = detail::ProcessById(processId);
  if (!process) return call.FailBool(ERROR_INVALID_PARAMETER);
  *sessionId = process->identity.session;
  return call.Return(TRUE);
}

namespace {

// One window's request for session messages. WTSRegisterSessionNotification keeps at most one per
// window.
struct Registration {
  HWND window;
  DWORD flags;
  DWORD session;  // of the process when it registered
};

// The mutex guards the other members. Code holding it must not call EmitSessionChange, which locks
// it again.
struct NotificationState {
  std::mutex mutex;
  std::vector<Registration> registrations;
  sim::LockBehaviour lock;
  // Counted since the last reset or SetLockBehaviour.
  int lockCalls = 0;
};
NotificationState& Notifications() {
  // Built once and never destroyed, so the reset hook's pointer stays valid. A reset clears the
  // contents and keeps the object, and the hook is registered a single time.
  static auto* state = [] {
    auto* s = new NotificationState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->registrations.clear();
      s->lock = {};
      s->lockCalls = 0;
    });
    return s;
  }();
  return *state;
}

bool IsOwnWindow(HWND window) {
  for (const auto& w : sim::Windows())
    if (w.hwnd == window) return true;
  return false;
}

}  // namespace

BOOL WTSRegisterSessionNotification(HWND window, DWORD flags) {
  detail::ApiCall call("WTSRegisterSessionNotification", {}, "flags " + std::to_string(flags));
  if (auto code = call.Fault()) return call.FailBool(*code);
  // The window is looked up before the mutex is taken, so the window list is not read under it.
  if (flags > NOTIFY_FOR_ALL_SESSIONS || !IsOwnWindow(window))
    return call.FailBool(ERROR_INVALID_PARAMETER);
  auto& s = Notifications();
  std::lock_guard lock(s.mutex);
  const Registration entry{window, flags, sim::CurrentIdentity().session};
  for (auto& r : s.registrations) {
    if (r.window == window) {
      // Registering again replaces the flags and the session, so the window gets one message per
      // change and one unregister is enough.
      r = entry;
      return call.Return(TRUE);
    }
  }
  s.registrations.push_back(entry);
  return call.Return(TRUE);
}

BOOL WTSUnRegisterSessionNotification(HWND window) {
  detail::ApiCall call("WTSUnRegisterSessionNotification");
  if (auto code = call.Fault()) return call.FailBool(*code);
  auto& s = Notifications();
  std::lock_guard lock(s.mutex);
  const auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                               [&](const Registration& r) { return r.window == window; });
  // A window that never registered, or was already removed, is reported as an invalid parameter.
  if (it == s.registrations.end()) return call.FailBool(ERROR_INVALID_PARAMETER);
  s.registrations.erase(it);
  return call.Return(TRUE);
}

BOOL LockWorkStation() {
  detail::ApiCall call("LockWorkStation");
  if (auto code = call.Fault()) return call.FailBool(*code);
  bool shows = false;
  {
    auto& s = Notifications();
    std::lock_guard lock(s.mutex);
    ++s.lockCalls;
    // 0 means the lock never shows. With showsOnCall 3, calls one and two return TRUE and change
    // nothing, while the third and later ones lock the session.
    shows = s.lock.showsOnCall > 0 && s.lockCalls >= s.lock.showsOnCall;
  }
  if (shows) {
    const DWORD session = sim::CurrentIdentity().session;
    // The table changes before the message goes out, so a window that queries its session while
    // handling WTS_SESSION_LOCK already finds it locked. The mutex was released above because
    // EmitSessionChange takes it.
    detail::UpdateSession(session, [](sim::Session& s) {
      s.locked = true;
      s.inputDesktop = "Winlogon";
    });
    sim::EmitSessionChange(session, WTS_SESSION_LOCK);
  }
  return call.Return(TRUE);
}

namespace sim {

// Sends the change to each registered window that wants it and returns how many were sent.
int EmitSessionChange(DWORD session, DWORD change) {
  std::vector<Registration> registrations;
  {
    auto& s = Notifications();
    std::lock_guard lock(s.mutex);
    // Works from a copy so the mutex is free during SendMessageW: a window procedure may register
    // or unregister without blocking on it.
    registrations = s.registrations;
  }
  int delivered = 0;
  for (const auto& r : registrations) {
    // A window registered for its own session is matched by the session recorded at registration,
    // even if the process's identity has changed since.
    if (r.flags != NOTIFY_FOR_ALL_SESSIONS && r.session != session) continue;
    if (!IsOwnWindow(r.window)) continue;  // destroyed since it registered
    SendMessageW(r.window, WM_WTSSESSION_CHANGE, change, session);
    ++delivered;
  }
  return delivered;
}

void SetLockBehaviour(const LockBehaviour& behaviour) {
  auto& s = Notifications();
  std::lock_guard lock(s.mutex);
  s.lock = behaviour;
  // Restarts the count, so showsOnCall is measured from this call.
  s.lockCalls = 0;
}

std::vector<Session> Sessions() {
  const auto table = TableNow();
  // The defaults follow the machine's SID, which may change while the file does not.
  return table ? *table : DefaultSessions();
}

// Replaces the table whatever the file held. An empty vector leaves a machine with no sessions and
// does not bring back the defaults.
void SetSessions(const std::vector<Session>& sessions) {
  SessionsFile().Update([&](std::string& text) {
    text = Serialize(sessions);
    return true;
  });
}

// Makes this the machine's one session and moves the current identity into it, so
// WTS_CURRENT_SESSION finds the new entry. The other fields keep their initial values.
void JoinOnlySession(DWORD id, const std::string& user) {
  Session session;
  session.id = id;
  session.user = user;
  SetSessions({session});
  // Starts from the present identity so that only its session changes; the user named in the table
  // is not copied into it.
  Identity identity = CurrentIdentity();
  identity.session = id;
  SetIdentity(identity);
}

Identity SessionUser(const Session& session) {
  Identity id;
  // A session without a SID gets that of the default console user, so two such sessions share one
  // SID even if their user names differ.
  id.sid = session.sid.empty() ? DefaultUserSid() : session.sid;
  id.user = session.user;
  id.domain = session.domain;
  id.session = session.id;
  return id;
}

// An id that is not in the table is ignored, since the result of UpdateSession is dropped;
// SetShell does the same.
void SetInputDesktop(DWORD session, const std::string& name) {
  detail::UpdateSession(session, [&](Session& s) { s.inputDesktop = name; });
}

void SetShell(DWORD session, DWORD pid) {
  detail::UpdateSession(session, [&](Session& s) { s.shellPid = pid; });
}

}  // namespace sim
}  // namespace win32
