/*
 * Chooses the session for an interactive-authorisation request and passes the request to that
 * session's agent. The handler set up in the constructor brings each request onto the runner,
 * where a pre-connect code is looked up in codes_ or, without a code, the launcher's sessions are
 * searched; the launcher's promise then gives the agent. Where no agent can be asked, the server
 * gets its completion from here, with no access granted. The code table has its own lock, so codes
 * can be added and removed from other threads.
 */
#include "zarn/connect/app/RemoteInteractiveAuth.h"

#include <vector>

namespace zarn {

RemoteInteractiveAuth::RemoteInteractiveAuth(const LogComponentPtr& log, IConnectServer* server,
                                             DesktopProxyLauncher* launcher, ThreadRunner* runner)
    : log_(log->CreateChild("riauth")),
      server_(server),
      launcher_(launcher),
      connections_(runner, "riauth") {
  connections_.Add(
      server_->InteractiveAuthRequested.connect(SignalConnections::AsyncWithLifetimeCheck(
          connections_,
          [this](IConnectServer* emitter, const IConnectServer::InteractiveAuthRequest& request) {
            OnInteractiveAuthRequest(emitter, request);
          })));
}

RemoteInteractiveAuth::~RemoteInteractiveAuth() {
  // Requests are cut off first, so that none can add a continuation while the waiting ones are
  // dropped. Both kinds of handler use this object and must not run after it; a request still
  // waiting for its agent ends without a completion.
  connections_.DisconnectAll(false);
  continuations_.DisconnectAll(false);
}

void RemoteInteractiveAuth::AddPreConnectCode(const std::string& code, uint32_t sessionId) {
  // An empty code in a request means that there is none, so it must not become a key.
  if (code.empty()) return;
  std::lock_guard lock(codesMutex_);
  // emplace leaves an existing entry alone, which keeps a code with its first session.
  codes_.emplace(code, sessionId);
}

void RemoteInteractiveAuth::RemovePreConnectCode(const std::string& code, uint32_t sessionId) {
  std::lock_guard lock(codesMutex_);
  // Only the owner can untie a code: if session 2 holds it, a removal by session 1 changes
  // nothing.
  if (auto it = codes_.find(code); it != codes_.end() && it->second == sessionId) codes_.erase(it);
}

std::optional<uint32_t> RemoteInteractiveAuth::FindSessionForCode(const std::string& code) {
  std::lock_guard lock(codesMutex_);
  if (auto it = codes_.find(code); it != codes_.end()) return it->second;
  return std::nullopt;
}

void RemoteInteractiveAuth::OnInteractiveAuthRequest(
    IConnectServer* server, const IConnectServer::InteractiveAuthRequest& request) {
  std::optional<uint32_t> target;
  if (!request.preConnectCode.empty()) {
    target = FindSessionForCode(request.preConnectCode);
    // An unknown code fails the request instead of falling back to the console, whose user did not
    // hand out that code.
    if (!target) {
      log_->Log(Logger::Error, "Could not find session id for preauthcode");
      server->InteractiveAuthComplete(request.requestId, ClientIdentity{}, kBadAuthCode,
                                      IConnectServer::kAccessNone);
      return;
    }
  } else {
    target = FindActiveConsoleSession();
    if (!target) {
      log_->Log(Logger::Error, "Could not find suitable session for request");
      server->InteractiveAuthComplete(request.requestId, ClientIdentity{}, kUserNotAvailable,
                                      IConnectServer::kAccessNone);
      return;
    }
  }
  log_->Log(Logger::Trace, "Found session for ia: {}", *target);
  auto promise = launcher_->GetRemoteConnectServerForSession(*target);
  // The request is captured by value because the agent may connect long after this call has
  // returned. The server is captured as a bare pointer and has to outlive the wait.
  promise->Then(continuations_, [this, server, request](RemoteConnectServer_Server* agent) {
    if (agent) {
      log_->Log(Logger::Trace, "Got server, sending IA request now");
      agent->SendInteractiveAuthRequest(request);
      return;
    }
    log_->Log(Logger::Error, "Could not get remote connect server");
    server->InteractiveAuthComplete(request.requestId, ClientIdentity{}, kUserNotAvailable,
                                    IConnectServer::kAccessNone);
  });
}

std::optional<uint32_t> RemoteInteractiveAuth::FindActiveConsoleSession() {
  std::vector<SessionInfo> sessions;
  // A failed query and a list without a match both come back as nullopt; only the log tells them
  // apart.
  if (!launcher_->GetSessions(sessions)) {
    log_->Log(Logger::Error, "Could not get desktop sessions");
    return std::nullopt;
  }
  log_->Log(Logger::Trace, "Got {} sessions", sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i)
    log_->Log(Logger::Trace, "{}: user:{}, console:{}, active:{}", i,
              sessions[i].user.GetSidString(), sessions[i].console, sessions[i].active);
  for (const auto& session : sessions) {
    // Both flags are needed, since a console session can be disconnected and an active one can be
    // remote. A locked console still qualifies.
    if (session.console && session.active) return session.id;
  }
  log_->Log(Logger::Error, "Could not find an active, console session");
  return std::nullopt;
}

}  // namespace zarn
