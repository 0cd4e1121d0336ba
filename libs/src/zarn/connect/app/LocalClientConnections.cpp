/*
 * Admits agents, session-services processes and tools, and wraps each accepted pipe and its server
 * object in an adapter stored under a session or tool ID. The checks on a peer come before its
 * server is built, and a disconnect notice uses the same ID to close that client's connections and
 * drop the adapter. Requested session-services launches wait in a pending list that a poller
 * retries until the process connects or the retries run out.
 */
#include "zarn/connect/app/LocalClientConnections.h"

#include <utility>

namespace zarn {

LocalClientConnections::LocalClientConnections(const LogComponentPtr& log, ThreadRunner* runner,
                                               IConnectServer* server, ConnectConfig* config,
                                               IInteractiveAuthRouter* authRouter,
                                               DesktopProxyLauncher* launcher, uid_t serviceUid)
    : log_(log),
      runner_(runner),
      server_(server),
      config_(config),
      authRouter_(authRouter),
      launcher_(launcher),
      serviceUid_(serviceUid),
      connections_(runner, "lcc") {
  // Only sets the poller up; LaunchSessionServices starts it when there is something to wait for.
  launchPoller_.Configure(runner_, kLaunchRetryInterval,
                          [this] { CheckSessionServicesLaunches(); });
}

LocalClientConnections::~LocalClientConnections() {
  // The poll and the disconnect handlers capture `this` and use the tables, so both are cut off
  // before the tables are emptied. latestAgent_ points at a server owned through agents_ and is
  // reset before that owner goes.
  launchPoller_.Stop();
  connections_.DisconnectAll(true);
  latestAgent_ = nullptr;
  tools_.clear();
  sessionServices_.clear();
  agents_.clear();
}

void LocalClientConnections::Refuse(const std::shared_ptr<LocalPipeWithBuffer>& pipe) {
  // Tolerates a missing wrapper or a missing inner pipe.
  if (pipe && pipe->pipe) pipe->pipe->Close();
}

// The launcher is a parameter because it differs by client: agents and session services are given
// the shared one, tools a null pointer.
std::unique_ptr<RemoteConnectServer_Server> LocalClientConnections::MakeServer(
    DesktopProxyLauncher* launcher) {
  // The server does not subscribe to the connect server's interactive-authorisation requests:
  // the router hands each one to the agent of the right session.
  return std::make_unique<RemoteConnectServer_Server>(log_, server_, config_, authRouter_,
                                                      launcher);
}

std::unique_ptr<LocalClientConnections::Adapter> LocalClientConnections::MakeAdapter(
    std::unique_ptr<RemoteConnectServer_Server> server, std::shared_ptr<LocalPipeWithBuffer> pipe,
    std::function<void()> onDisconnected) {
  auto adapter = std::make_unique<Adapter>(log_, std::move(server), std::move(pipe));
  // The handlers passed in erase this very adapter from its table, so the notice is routed through
  // connections_ instead of being called straight from the adapter. It also lets the destructor
  // cut off all of them at once.
  adapter->ConnectDisconnected(
      SignalConnections::AsyncWithLifetimeCheck(connections_, std::move(onDisconnected)));
  return adapter;
}

void LocalClientConnections::OnNewAgentConnection(std::shared_ptr<LocalPipeWithBuffer> pipe,
                                                  const ClientIdentity& peer) {
  log_->Log(Logger::Info, "Got new agent connection");
  if (peer.sessionId == ClientIdentity::kNoSession) {
    log_->Log(Logger::Error, "Could not get peer info for connection");
    Refuse(pipe);
    return;
  }
  // An agent speaks for its session's user: only that user (whom the session lookup vouched
  // for) or an administrator may hold the session's agent slot.
  if (!peer.administrator && peer.user.empty()) {
    log_->Log(Logger::Error,
              "Refusing agent connection for session {} from uid {} (pid {}): not the session's "
              "user",
              peer.sessionId, peer.uid, peer.pid);
    Refuse(pipe);
    return;
  }
  const uint32_t session = peer.sessionId;
  // The agent already connected keeps its slot and the newcomer is closed.
  if (agents_.count(session)) {
    log_->Log(Logger::Error, "Rejecting duplicate agent connection for session {}", session);
    Refuse(pipe);
    return;
  }
  auto server = MakeServer(launcher_);
  // The server judges the agent's requests (settings above all) by who runs it.
  server->SetPeer(peer);
  // Taken before ownership moves into the adapter. The server object itself stays where it is, so
  // the pointer holds until the adapter is erased from agents_.
  RemoteConnectServer_Server* raw = server.get();
  auto adapter = MakeAdapter(std::move(server), std::move(pipe),
                             [this, session] { OnAgentDisconnected(session); });
  if (launcher_) launcher_->OnAgentConnected(raw, peer);
  latestAgent_ = raw;
  agents_[session] = std::move(adapter);
}

void LocalClientConnections::OnNewSessionServicesConnection(
    std::shared_ptr<LocalPipeWithBuffer> pipe, const ClientIdentity& peer) {
  if (peer.sessionId == ClientIdentity::kNoSession) {
    log_->Log(Logger::Error, "Could not get peer info for session services connection");
    Refuse(pipe);
    return;
  }
  // The service starts session services under its own account; anyone else on this pipe would
  // squat the session's slot.
  if (peer.uid != serviceUid_) {
    // Administrators get no exception here, unlike on the agent pipe.
    log_->Log(Logger::Error,
              "Refusing session services connection for session {} from uid {} (pid {}): not "
              "the service's account",
              peer.sessionId, peer.uid, peer.pid);
    Refuse(pipe);
    return;
  }
  const uint32_t session = peer.sessionId;
  if (sessionServices_.count(session)) {
    log_->Log(Logger::Error, "Rejecting duplicate session services connection for session {}",
              session);
    Refuse(pipe);
    return;
  }
  log_->Log(Logger::Info, "Got new session services connection for session: {}", session);
  auto server = MakeServer(launcher_);
  server->SetPeer(peer);
  server->SetClientUser(peer, session);
  sessionServices_[session] = MakeAdapter(std::move(server), std::move(pipe), [this, session] {
    OnSessionServicesDisconnected(session);
  });
  // Must follow the table entry, which is what the check looks for. It settles a pending launch
  // for this session at once instead of at the next poll.
  CheckSessionServicesLaunches();
}

void LocalClientConnections::OnNewToolConnection(std::shared_ptr<LocalPipeWithBuffer> pipe,
                                                 const ClientIdentity& peer) {
  // A tool needs a known process but not a session. The key is a running number, so several tools
  // of one session can be connected together.
  if (peer.pid == 0) {
    log_->Log(Logger::Error, "Could not get peer info for tool connection");
    Refuse(pipe);
    return;
  }
  const uint64_t id = nextToolId_++;
  log_->Log(Logger::Info, "Got new tool connection (id: {} session: {})", id, peer.sessionId);
  auto server = MakeServer(nullptr);
  server->toolMode = true;
  // What a tool may change depends on who runs it: the server judges each request by this.
  server->SetPeer(peer);
  tools_[id] =
      MakeAdapter(std::move(server), std::move(pipe), [this, id] { OnToolDisconnected(id); });
}

void LocalClientConnections::OnAgentDisconnected(uint32_t sessionId) {
  log_->Log(Logger::Info, "Agent disconnected for session {}", sessionId);
  auto entry = agents_.find(sessionId);
  if (entry == agents_.end()) {
    log_->Log(Logger::Error, "Agent connection not found for session {}", sessionId);
    return;
  }
  // Has to come before the erase, which destroys the server along with its adapter.
  entry->second->server().CloseConnectionsOfAgent();
  // Compared while the server still exists, so the pointer never outlives it. There is no fallback
  // to an older agent: if sessions 1 and 2 connect in that order and 2 leaves, LatestAgent() is
  // null although 1 remains.
  if (latestAgent_ == &entry->second->server()) latestAgent_ = nullptr;
  agents_.erase(entry);
}

void LocalClientConnections::OnSessionServicesDisconnected(uint32_t sessionId) {
  log_->Log(Logger::Info, "Session services disconnected for session {}", sessionId);
  auto entry = sessionServices_.find(sessionId);
  if (entry == sessionServices_.end()) {
    log_->Log(Logger::Error, "Session services connection not found for session {}", sessionId);
    return;
  }
  entry->second->server().CloseConnectionsOfAgent();
  sessionServices_.erase(entry);
}

void LocalClientConnections::OnToolDisconnected(uint64_t toolId) {
  auto entry = tools_.find(toolId);
  // An unknown ID is passed over silently, whereas the other two handlers log an error.
  if (entry == tools_.end()) return;
  log_->Log(Logger::Info, "Tool connection disconnected (id: {})", toolId);
  entry->second->server().CloseConnectionsOfAgent();
  tools_.erase(entry);
}

void LocalClientConnections::LaunchSessionServices(uint32_t sessionId) {
  // A desktop proxy started outside any Windows session names none: no session services
  // belong to it, and a launch there could only fail and be retried.
  if (sessionId == ClientIdentity::kNoSession) return;
  if (sessionServices_.count(sessionId)) {
    log_->Log(Logger::Debug, "Session services already connected for session {}", sessionId);
    return;
  }
  // One pending entry per session is enough; a second would start the process twice as often and
  // use up its own set of retries.
  for (const auto& launch : pending_) {
    if (launch.sessionId == sessionId) {
      log_->Log(Logger::Debug, "Session services launch already pending for session {}", sessionId);
      return;
    }
  }
  log_->Log(Logger::Info, "Launching session services for session {}", sessionId);
  // The launch made just below is not taken from the retry count, so a session can see 21
  // launches: the first and 20 retries.
  pending_.push_back({sessionId, kLaunchRetries, TimeVal::Now()});
  if (launcher_) launcher_->LaunchSessionServices(sessionId);
  // The entry is already due, so polling without the delay would start a second process at once.
  // With 5 seconds between polls the retries run from about 5 to 100 seconds, and giving up
  // follows at about 105.
  launchPoller_.StartWithInitialDelay(kLaunchRetryInterval);
}

void LocalClientConnections::CheckSessionServicesLaunches() {
  // The loop header has no increment because erase already returns the next entry; only kept
  // entries step forward.
  for (auto launch = pending_.begin(); launch != pending_.end();) {
    // Tested before the retry count, so a process that connects after the last retry still counts
    // as a success.
    if (sessionServices_.count(launch->sessionId)) {
      log_->Log(Logger::Info, "Session services connected for session {}", launch->sessionId);
      launch = pending_.erase(launch);
      continue;
    }
    if (launch->retriesLeft > 0) {
      const TimeVal now = TimeVal::Now();
      // An entry that is not yet due is kept without spending a retry, since this method also runs
      // whenever a session-services process connects.
      if (launch->nextAttempt <= now) {
        log_->Log(Logger::Debug,
                  "Retrying session services launch for session {}, retries remaining: {}",
                  launch->sessionId, launch->retriesLeft);
        --launch->retriesLeft;
        launch->nextAttempt = now + kLaunchRetryInterval;
        if (launcher_) launcher_->LaunchSessionServices(launch->sessionId);
      }
      ++launch;
      continue;
    }
    // Reached only on a check after the last retry, which gives that launch time to connect.
    log_->Log(Logger::Error,
              "Session services launch failed for session {} after retries exhausted",
              launch->sessionId);
    launch = pending_.erase(launch);
  }
  // An idle poller is stopped; the next launch request starts it again.
  if (pending_.empty()) launchPoller_.Stop();
}

}  // namespace zarn
