/*
 * Subscribes to the sessions server's signals and either handles them here or passes them on as
 * the connect server's own signals. Interactive authorisation is the one exchange with state: a
 * request is entered in pendingInteractiveAuths_ under its connection id, announced, and later
 * answered through InteractiveAuthComplete. The entry is taken out by the first answer or by the
 * end of the connection, whichever comes first, so a result is forwarded at most once per request.
 * That set is guarded by interactiveAuthMutex_, which is released before any signal is raised or
 * the sessions server is called.
 */
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/net/ConnectEventReporter.h"
#include "zarn/protocol/messages/CloudMessages.h"

// What the connect server does with the session-proxy server's signals: connection events for
// the event reporter, the refresh of a stored account token when its user connects, the end of a
// connection, interactive-authorisation requests and their answers, control events and failed
// tunnels.

namespace zarn {
namespace {

// The rejection of a request for a peer the signalling client knows nothing about.
constexpr int kNoPeerInfoResult = 7;

}  // namespace

void ConnectServer::ConnectSessionEvents() {
  using SC = SignalConnections;
  cs_->Add(sessions_->NewSessionProxy.connect(SC::SameThreadWithLifetimeCheck(
      *cs_, [this](const IncommingPeerConnectionInfo& info) { OnNewSessionProxy(info); })));
  cs_->Add(sessions_->IncommingPeerConnection.connect(SC::SameThreadWithLifetimeCheck(
      *cs_, [this](const IncommingPeerConnectionInfo& info) { OnIncommingPeerConnection(info); })));
  cs_->Add(sessions_->ConnectionEnded.connect(SC::SameThreadWithLifetimeCheck(
      *cs_, [this](const std::string& peerId, const std::string& connectionId,
                   const IncommingPeerConnectionInfo& info) {
        OnConnectionEnded(peerId, connectionId, info);
      })));
  cs_->Add(sessions_->InteractiveAuthNeeded.connect(SC::SameThreadWithLifetimeCheck(
      *cs_, [this](const std::string& connectionId, const std::string& peerId) {
        OnInteractiveAuthNeeded(connectionId, peerId);
      })));
  cs_->Add(sessions_->ControlPeerAndEvent.connect(SC::SameThreadWithLifetimeCheck(
      *cs_, [this](const ActiveConnectionInfo& info, const rtcproto::ControlPeerAndEvent& event) {
        OnControlPeerAndEvent(info, event);
      })));
  cs_->Add(sessions_->TunnelFailed.connect(SC::SameThreadWithLifetimeCheck(
      *cs_, [this](const SessionsServer::TunnelFailureInfo& failure, bool& handled) {
        // handled is a reference owned by whoever raised the signal, so it must be passed through
        // by reference for the answer to get back.
        OnSessionTunnelFailed(failure, handled);
      })));
}

// The reporter is kept as a raw pointer, here and in the sessions server, so it must outlive its
// use. Null is accepted here and switches off this class's own events. Both copies are set in one
// step on threadRunner_'s thread.
void ConnectServer::SetEventReporter(ConnectEventReporter* reporter) {
  auto set = [this, reporter] {
    eventReporter_ = reporter;
    sessions_->SetEventReporter(reporter);
  };
  // On the runner's own thread the change is made directly, since waiting there for a synchronous
  // task would mean the thread waiting for itself. Otherwise RunSync returns once the change is
  // made, which also keeps the captured locals valid.
  if (threadRunner_->IsCurrent()) {
    set();
  } else {
    threadRunner_->RunSync(set);
  }
}

void ConnectServer::SetLauncher(IDesktopProxyLauncher* launcher) {
  auto set = [this, launcher] { sessions_->SetLauncher(launcher); };
  if (threadRunner_->IsCurrent()) {
    set();
  } else {
    threadRunner_->RunSync(set);
  }
}

void ConnectServer::OnNewSessionProxy(const IncommingPeerConnectionInfo& info) {
  if (eventReporter_) eventReporter_->AddEvent(MakeConnectionRequestEvent(info.EventSource()));
}

void ConnectServer::OnIncommingPeerConnection(const IncommingPeerConnectionInfo& info) {
  if (eventReporter_) {
    eventReporter_->AddEvent(MakeConnectionEstablishedEvent(info.EventSource()));
  }
  // Device tokens have an empty e-mail, so a viewer without one would match such a token and write
  // its profile into it.
  if (!info.peerInfo.email().empty()) RefreshStoredTokenOf(info.peerInfo);
}

// The account token of the viewer's e-mail (the first one, compared exactly) learns the time of
// this connection and the viewer's current profile.
void ConnectServer::RefreshStoredTokenOf(const connect::ConnectServerMesgPeerInfo& peer) {
  ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  // The loop needs a reference, as the edits must land in the local list that is then stored
  // whole. If two tokens carry the same e-mail, only the earlier one is updated.
  for (ConnectToken& token : tokens.tokens) {
    if (token.email != peer.email()) continue;
    token.lastconnect = TimeVal::WallClockNow();
    token.avatarurl = peer.avatar_url();
    token.firstname = peer.first_name();
    token.lastname = peer.last_name();
    config_->SetServerAuthTokens(tokens);
    return;
  }
}

void ConnectServer::OnConnectionEnded(const std::string& peerId, const std::string& connectionId,
                                      const IncommingPeerConnectionInfo& info) {
  if (eventReporter_) {
    eventReporter_->AddConnectionClosedEvent(peerId, connectionId, info.EventSource());
  }
  client_->DisallowUnauthorizedMessagesForConnection(peerId, connectionId);
  {
    // A prompt still open for this connection can no longer be answered.
    std::lock_guard lock(interactiveAuthMutex_);
    pendingInteractiveAuths_.erase(connectionId);
  }
  // Raised for every ended connection, whether or not a prompt was open, so listeners must accept
  // ids they never saw. The entry is already gone by now, and an answer given from a listener is
  // dropped.
  InteractiveAuthRequestCancelled(this, connectionId);
}

void ConnectServer::OnInteractiveAuthNeeded(const std::string& connectionId,
                                            const std::string& peerId) {
  InteractiveAuthRequest request;
  if (!client_->GetPeerInfo(peerId, &request.peer)) {
    log_->Log(Logger::Error, "Could not get peer info: {}. Rejecting interactive auth request",
              peerId);
    // Answers at once with a rejection and no access, so that the session isn't left waiting for a
    // prompt that will never be shown. No pending entry has been made yet, so none has to be
    // cleaned up.
    sessions_->SetInteractiveAuthResult(connectionId, ClientIdentity{}, kNoPeerInfoResult,
                                        kAccessNone);
    return;
  }
  // The connection id doubles as the request id, which is why InteractiveAuthComplete can hand it
  // straight to the sessions server.
  request.requestId = connectionId;
  request.preConnectCode =
      client_->GetPreConnectAuthCodeSentByPeerForConnection(peerId, connectionId);
  {
    std::lock_guard lock(interactiveAuthMutex_);
    // Must come before the signal: a listener may answer from inside it, and without the entry
    // that answer would be dropped.
    pendingInteractiveAuths_.insert(connectionId);
  }
  InteractiveAuthRequested(this, request);
}

void ConnectServer::InteractiveAuthComplete(const std::string& requestId,
                                            const ClientIdentity& user, int result,
                                            uint32_t accessMask) {
  {
    std::lock_guard lock(interactiveAuthMutex_);
    // The erase is both check and claim. If two answers for one request arrive together, the first
    // gets 1 and goes on, the second gets 0 and is dropped.
    if (pendingInteractiveAuths_.erase(requestId) == 0) {
      // Never asked, already answered, or the connection has ended.
      log_->Log(Logger::Warn, "Dropping interactive auth answer without a pending request: {}",
                requestId);
      return;
    }
  }
  sessions_->SetInteractiveAuthResult(requestId, user, result, accessMask);
}

void ConnectServer::OnControlPeerAndEvent(const ActiveConnectionInfo& info,
                                          const rtcproto::ControlPeerAndEvent& event) {
  ControlPeerAndEventReceived(this, info, event);
}

void ConnectServer::OnSessionTunnelFailed(const SessionsServer::TunnelFailureInfo& failure,
                                          bool& handled) {
  log_->Log(Logger::Info, "Tunnel to server failed: {}", failure.serverName);
  // Reset first, so the failure counts as unhandled unless a listener says otherwise. Listeners
  // are asked only for code 0; with any other code the caller gets false back.
  handled = false;
  if (failure.code == 0) SignalTunnelFailed(this, failure.serverName, handled);
}

}  // namespace zarn
