/*
 * Chooses the Windows session for a desktop proxy, starts the children there and matches connected
 * agents with the requests waiting for them. A launch picks the session, asks for an agent in it,
 * announces the session and then creates the proxy. Requests for an agent are answered from
 * servers_ or parked in pending_ until OnAgentConnected registers a server for their session.
 * Servers are not owned: their Destroyed signal removes them from the map. The session list is
 * read anew for each decision, so nothing here relies on an older state of the machine.
 */
#include "zarn/connect/app/DesktopProxyLauncherWin.h"

#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/connect/app/ConnectApp.h"

namespace zarn {
namespace {

// The services session, where no user works.
constexpr uint32_t kServicesSession = 0;

// The user field is compared with SID strings elsewhere in this class; empty means that no user
// was authenticated.
bool HasUser(const IDesktopProxyLauncher::LaunchParameters& parameters) {
  return !parameters.user.user.empty();
}

}  // namespace

// The base class is built first, so LaunchLog() already returns the child component when log_ is
// initialized from it.
DesktopProxyLauncherWin::DesktopProxyLauncherWin(const LogComponentPtr& log, std::string program)
    : DesktopProxyLauncher(log->CreateChild("dplaunch")),
      log_(LaunchLog()),
      program_(program.empty() ? GetModuleFilePath() : std::move(program)) {}

// The connected handlers capture this, so they are cut before the members they use go away.
DesktopProxyLauncherWin::~DesktopProxyLauncherWin() { connections_.DisconnectAll(false); }

bool DesktopProxyLauncherWin::LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                                          uint32_t* processId) {
  return RunRtcSessionProxy(*log_, program_, parameters, processId);
}

bool DesktopProxyLauncherWin::LaunchDesktopProxyClientInUserSession(
    const LaunchParameters& parameters) {
  if (!CheckProxyLaunch(*log_, parameters, kDesktopProxyOption)) return false;
  // The request waits for those already starting.
  if (!MayStartDesktopProxy(parameters)) return true;
  uint32_t session = ClientIdentity::kNoSession;
  if (HasUser(parameters)) {
    const auto found = FindSessionForUser(parameters, parameters.anyConsoleSession);
    if (!found) {
      // Another user's console would hand this viewer a desktop that is not theirs.
      log_->Log(Logger::Error, "Could not find a suitable session to launch proxy");
      return false;
    }
    session = *found;
  } else {
    log_->Log(Logger::Debug, "No authenticated user, launching in console session");
    // Windows returns 0xFFFFFFFF while no session is attached to the console, which is the case
    // tested next.
    session = win32::WTSGetActiveConsoleSessionId();
    if (session == ClientIdentity::kNoSession) {
      log_->Log(Logger::Error, "No active console session available");
      return false;
    }
  }
  // The result is ignored on purpose of the flow: at a console where nobody is signed in no agent
  // is started, yet the desktop proxy still is.
  EnsureClientRunningForSession(session);
  // Emitted before the process is created, so listeners hear of the session even if the creation
  // then fails.
  DesktopProxySessionSelected(DesktopSessionId{session});
  uint32_t processId = 0;
  win32::HANDLE process = nullptr;
  if (!CreateProcessAsUserInSession(session, program_, parameters.arguments,
                                    parameters.integrityLevel, parameters.uiAccess, &processId,
                                    &process))
    return false;
  // Hands the process handle to the watcher. A launch that failed above is neither watched nor
  // counted against the endpoint's limit.
  WatchChild(process, processId, kDesktopProxyName);
  RememberDesktopProxy(log_, parameters, program_, processId);
  return true;
}

void DesktopProxyLauncherWin::OnAgentConnected(RemoteConnectServer_Server* server,
                                               const ClientIdentity& peer) {
  const uint32_t session = peer.sessionId;
  const auto user = FindUserForSession(session);
  if (!user) {
    log_->Log(Logger::Error, "Could not find user for session id");
    return;
  }
  ClientIdentity identity = peer;
  // The peer's user is replaced by the SID that the session list gives for its session.
  identity.user = *user;
  identity.sessionId = session;
  server->SetClientUser(identity, session);
  server->agentPipe = true;
  // A newer agent of the same session replaces the older entry, which OnAgentServerDestroyed has
  // to allow for.
  servers_[session] = server;
  connections_.Add(server->Destroyed.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](RemoteConnectServer_Server* destroyed) { OnAgentServerDestroyed(destroyed); })));
  // Has to follow the insertion into servers_, because that map is where the waiting requests are
  // looked up.
  ResolvePendingRequests();
}

std::shared_ptr<DesktopProxyLauncher::ServerPromise>
DesktopProxyLauncherWin::GetRemoteConnectServerForSession(uint32_t session) {
  auto promise = std::make_shared<ServerPromise>();
  if (auto it = servers_.find(session); it != servers_.end()) {
    promise->Resolve(it->second);
  } else if (EnsureClientRunningForSession(session)) {
    // Requests are not merged: two calls before the agent connects start it twice and leave two
    // entries, both resolved by the first agent that registers.
    pending_.emplace_back(promise, session);
  } else {
    log_->Log(Logger::Error, "EnsureClientRunningForSession failed");
    promise->Resolve(nullptr);
  }
  return promise;
}

bool DesktopProxyLauncherWin::GetSessions(std::vector<SessionInfo>& sessions) {
  log_->Log(Logger::Trace, "Getting session info");
  win32::WTS_SESSION_INFOW* entries = nullptr;
  win32::DWORD count = 0;
  if (!win32::WTSEnumerateSessionsW(win32::WTS_CURRENT_SERVER_HANDLE, 0, 1, &entries, &count)) {
    log_->Log(Logger::Error, "WTSEnumerateSessions failed: {:x}", win32::GetLastError());
    return false;
  }
  for (win32::DWORD i = 0; i < count; ++i) {
    const uint32_t id = entries[i].SessionId;
    auto info = GetSessionInfo(*log_, id);
    if (!info) {
      log_->Log(Logger::Error, "Could not get dsi for session id: {}", id);
      // One unreadable session is left out while the rest of the list still counts as a success.
      continue;
    }
    log_->Log(Logger::Trace,
              " Session {}: id:{}, user:{} console:{} active:{} wtsstate:{} locked:{}", i, id,
              info->user.GetSidString(), info->console, info->active,
              static_cast<int>(entries[i].State), info->locked);
    sessions.push_back(std::move(*info));
  }
  // The array was allocated by WTSEnumerateSessionsW and has to be released with this function.
  win32::WTSFreeMemory(entries);
  return true;
}

void DesktopProxyLauncherWin::LaunchSessionServices(uint32_t session) {
  log_->Log(Logger::Info, "Launching session services in session {}", session);
  // No process handle is requested, so unlike the proxies this child is not watched.
  if (!CreateProcessAsUserInSession(session, program_, {"--sessionservice"}, kIntegritySystem,
                                    false))
    log_->Log(Logger::Error, "Failed to launch session services in session {}", session);
}

bool DesktopProxyLauncherWin::CanFindLaunchSession(const LogComponentPtr& log,
                                                   const LaunchParameters& parameters,
                                                   bool anyConsoleSession) {
  // A temporary launcher suffices, since the search only reads sessions and starts nothing.
  DesktopProxyLauncherWin launcher(log);
  return launcher.FindSessionForUser(parameters, anyConsoleSession).has_value();
}

// Two passes in order of preference: the user's own active session first, then the console. With
// bob at console session 1 and alice active in session 2, alice gets 2. If her session is merely
// disconnected, she gets 1 only when anyConsoleSession is set, otherwise nothing.
std::optional<uint32_t> DesktopProxyLauncherWin::FindSessionForUser(
    const LaunchParameters& parameters, bool anyConsoleSession) {
  std::vector<SessionInfo> sessions;
  if (!GetSessions(sessions)) {
    log_->Log(Logger::Error, "Could not get sessions");
    return std::nullopt;
  }
  for (const auto& session : sessions) {
    if (session.active && session.user.GetSidString() == parameters.user.user) {
      log_->Log(Logger::Trace, "Found an active session for the user in: {}", session.id);
      return session.id;
    }
  }
  for (const auto& session : sessions) {
    if (!session.console) continue;
    if (anyConsoleSession) return session.id;
    // A built-in domain means that nobody is signed in at this console, so it may be used.
    if (session.user.IsBuiltinDomain()) {
      log_->Log(Logger::Trace, "Found console session: {}", session.id);
      return session.id;
    }
    // Somebody else is signed in at the console.
    break;
  }
  return std::nullopt;
}

std::optional<std::string> DesktopProxyLauncherWin::FindUserForSession(uint32_t session) {
  std::vector<SessionInfo> sessions;
  if (!GetSessions(sessions)) return std::nullopt;
  for (const auto& info : sessions) {
    if (info.id == session) return info.user.GetSidString();
  }
  return std::nullopt;
}

bool DesktopProxyLauncherWin::EnsureClientRunningForSession(uint32_t session) {
  if (session == kServicesSession || session == ClientIdentity::kNoSession) {
    log_->Log(Logger::Error, "Invalid session id for remote server: {}", session);
    return false;
  }
  // If the session cannot be read, the check is passed over and the start below decides.
  if (const auto info = GetSessionInfo(*log_, session); info && info->user.IsBuiltinDomain()) {
    log_->Log(Logger::Debug, "Not launching agent for non-user session");
    return false;
  }
  // True means that an agent is registered or was just started, not that it has connected; callers
  // still have to wait for it.
  if (servers_.count(session)) return true;
  if (!RunProcessAsSessionUser(program_, {"--minimized"}, session)) {
    log_->Log(Logger::Error, "CPISASO failed");
    return false;
  }
  return true;
}

void DesktopProxyLauncherWin::OnAgentServerDestroyed(RemoteConnectServer_Server* server) {
  // A newer agent of the same session may have taken the entry over; it stays.
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    // Searched by pointer, not by session, so the end of a replaced agent matches no entry.
    if (it->second == server) {
      servers_.erase(it);
      return;
    }
  }
}

void DesktopProxyLauncherWin::ResolvePendingRequests() {
  std::vector<std::pair<std::shared_ptr<ServerPromise>, RemoteConnectServer_Server*>> ready;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto server = servers_.find(it->second);
    if (server == servers_.end()) {
      ++it;
      continue;
    }
    // Both values are copied out before the entry is erased, and the shared pointer keeps the
    // promise alive until it is resolved below.
    ready.emplace_back(it->first, server->second);
    it = pending_.erase(it);
  }
  // Continuations may call back into the launcher: they run once the list is settled.
  for (const auto& [promise, server] : ready) promise->Resolve(server);
}

}  // namespace zarn
