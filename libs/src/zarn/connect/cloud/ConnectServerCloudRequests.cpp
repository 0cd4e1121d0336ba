// What the connect server does when the cloud asks it to: keep or drop a device configuration,
// take a device name, close sessions, revoke a user's access, and redeem authorisation codes.

#include <algorithm>

#include "zarn/base/RandomBytes.h"
#include "zarn/base/StringUtils.h"
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/protocol/messages/CloudMessages.h"

namespace zarn {
namespace {

// The viewer's profile e-mail of a connection, or none when the peer told none.
std::optional<std::string> ViewerEmail(const ActiveConnectionInfo& info) {
  // An absent e-mail gives nullopt, while one that is set but empty gives an engaged optional
  // holding "". OnForceSessionDisconnect folds both into "", and OnRevokeMyAccess skips the first
  // and can't match the second, because it compares with a non-empty address.
  if (!info.peer.peerInfo.has_email()) return std::nullopt;
  return info.peer.peerInfo.email();
}

}  // namespace

// Every subscription goes into cs_, which is also what the lifetime check is given, so the
// lambdas' captured this depends on cs_ for its validity. A handler added here needs the same
// wrapping.
void ConnectServer::ConnectCloudRequests() {
  ConnectInterface& c = *client_;
  cs_->Add(c.DeviceConfigReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_,
      [this](const connect::ConnectDeviceConfig& config) { OnDeviceConfigReceived(config); })));
  cs_->Add(c.DeviceConfigRemoved.connect(
      SignalConnections::SameThreadWithLifetimeCheck(*cs_, [this] { OnDeviceConfigRemoved(); })));
  cs_->Add(c.DeviceNameSet.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_, [this](const std::string& name) { OnDeviceNameSet(name); })));
  cs_->Add(c.ForceSessionDisconnectRequested.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_, [this](const connect::ConnectServerMesgForceSessionDisconnect& message) {
        OnForceSessionDisconnect(message);
      })));
  cs_->Add(c.RevokeMyAccessRequested.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_, [this](const ConnectInterface::RevokeMyAccessRequest& request) {
        OnRevokeMyAccess(request);
      })));
  cs_->Add(c.RedeemAuthCodeRequested.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_, [this](const std::string& code, const std::string& tokenId) {
        OnRedeemAuthCodeRequested(code, tokenId);
      })));
  cs_->Add(c.RedeemAuthCodeIdTokenRequired.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_, [this](const std::string& state, const std::string& idToken) {
        OnRedeemAuthCodeIdTokenRequired(state, idToken);
      })));
}

void ConnectServer::OnDeviceConfigReceived(const connect::ConnectDeviceConfig& config) {
  log_->Log(Logger::Info, "Got device config {}", config.config_name());
  config_->SetCloudDeviceConfig(config);
}

void ConnectServer::OnDeviceConfigRemoved() {
  log_->Log(Logger::Info, "Removing device config");
  config_->ResetValue("CloudDeviceConfig");
}

void ConnectServer::OnDeviceNameSet(const std::string& name) {
  config_->SetCloudComputerName(name);
}

// SessionsToForceClose makes the choice and answers with indexes, not ids. It works on a snapshot
// of the connections taken once at the start, so closing a session inside the loop doesn't shift
// the indexes still to come.
void ConnectServer::OnForceSessionDisconnect(
    const connect::ConnectServerMesgForceSessionDisconnect& message) {
  const std::vector<ActiveConnectionInfo> active = GetActiveConnections();
  std::vector<ActiveSessionRef> refs;
  refs.reserve(active.size());
  for (const ActiveConnectionInfo& info : active) {
    // refs must stay parallel to active: index 2 from SessionsToForceClose is used as active[2]. A
    // connection without an e-mail is therefore entered with "" and not skipped, since skipping it
    // would make later indexes close the wrong session.
    refs.push_back(ActiveSessionRef{info.connectionId, ViewerEmail(info).value_or("")});
  }
  // This flag only picks the log wording. The selection reads the message itself.
  const bool all = message.has_all_sessions() && message.all_sessions();
  if (all) {
    log_->Log(Logger::Info, "Cloud requested disconnect of all active sessions (count: {})",
              active.size());
  }
  for (const size_t index : SessionsToForceClose(message, refs)) {
    const std::string& id = active[index].connectionId;
    log_->Log(Logger::Info,
              all ? "Closing session: {}" : "Cloud requested close of active session: {}", id);
    sessions_->CloseConnection(id, static_cast<int32_t>(kForcedDisconnectCloseReason));
  }
}

// Removes the stored tokens of the asking user and then closes that user's sessions. The checks on
// the setting, the authorisation and the e-mail all come before the first change, so a dropped
// request leaves both tokens and sessions as they were.
void ConnectServer::OnRevokeMyAccess(const ConnectInterface::RevokeMyAccessRequest& request) {
  if (!config_->GetAllowAddRemoteAccessUsers()) {
    log_->Log(Logger::Info,
              "Dropping revokeMyAccess because remote access user management is disabled on this "
              "device (peer: {})",
              request.peerId);
    return;
  }
  if (request.unauthorized) {
    log_->Log(Logger::Info, "Dropping revokeMyAccess from unauthorized peer: {}", request.peerId);
    return;
  }
  const std::string email = request.peerInfo.email();
  // Device tokens are the ones with an empty e-mail. Without this check an empty address would
  // match them below and erase the very token that RedeemAuthCode and RedeemConnectCode look for.
  if (email.empty()) {
    log_->Log(Logger::Info, "Dropping revokeMyAccess with empty email from peer: {}",
              request.peerId);
    return;
  }
  // The edit is made on a local copy, and nothing is stored until SetServerAuthTokens. With two
  // tokens for this user and one device token, removed becomes 2 and the device token is written
  // back alone.
  ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  const size_t removed =
      std::erase_if(tokens.tokens, [&](const ConnectToken& token) { return token.email == email; });
  if (removed > 0) {
    // The shortened list is stored before any session is closed, so a viewer that reconnects at
    // once meets a configuration without its tokens.
    config_->SetServerAuthTokens(tokens);
    for (const ActiveConnectionInfo& info : GetActiveConnections()) {
      const std::optional<std::string> viewer = ViewerEmail(info);
      if (!viewer || !EqualsIgnoreCase(*viewer, email)) continue;
      log_->Log(Logger::Info, "Closing active session {} for revoked user {}", info.connectionId,
                email);
      sessions_->CloseConnection(info.connectionId,
                                 static_cast<int32_t>(kForcedDisconnectCloseReason));
    }
  }
  // Also reached when no token matched. The count is then 0, nothing was stored and no session was
  // closed.
  log_->Log(Logger::Info,
            "Access revoked for {} via remote request from peer {} (tokens removed: {})", email,
            request.peerId, removed);
}

// The cloud's redeem requests share the bound of the nonces added through the interface, so
// that a stream of requests cannot grow the list without limit.
void ConnectServer::AddPendingAuth(PendingAuth auth) {
  pendingAuths_.push_back(std::move(auth));
  // One erase is enough because each call adds one entry: a full list grows to the bound plus one
  // and drops back to the bound. The front entry is the oldest, and once it is gone a late
  // completion for its state is rejected by OnAuthCompleted.
  if (pendingAuths_.size() > kMaxPendingAuthNonces) pendingAuths_.erase(pendingAuths_.begin());
}

// Hands out a copy, which lets OnAuthCompleted erase the entry and still read its tokenId. Looking
// a state up doesn't use it up.
std::optional<ConnectServer::PendingAuth> ConnectServer::FindPendingAuth(
    const std::string& state) const {
  const auto it = std::find_if(pendingAuths_.begin(), pendingAuths_.end(),
                               [&](const PendingAuth& auth) { return auth.state == state; });
  if (it == pendingAuths_.end()) return std::nullopt;
  return *it;
}

// Starts a redemption whose result comes back in separate steps, tied together by the random
// state: possibly a request for an id token, then the completion in OnAuthCompleted, which swaps
// the token named by tokenIdToReplace for the new one.
void ConnectServer::OnRedeemAuthCodeRequested(const std::string& code,
                                              const std::string& tokenIdToReplace) {
  log_->Log(Logger::Info, "Got redeem request for auth code");
  if (!config_->GetAllowServerRequestRedeemAuthCode()) {
    log_->Log(Logger::Info,
              "Rejecting server request to redeem auth code because it is disabled in settings");
    return;
  }
  const std::string state = ToHex(RandomBytes(kRedeemStateBytes));
  // Recorded before the request goes out, so that an answer carrying this state finds its entry
  // however soon it arrives.
  AddPendingAuth(PendingAuth{state, tokenIdToReplace});
  RedeemAuthCode(code, state);
}

void ConnectServer::OnRedeemAuthCodeIdTokenRequired(const std::string& state,
                                                    const std::string& idToken) {
  if (!FindPendingAuth(state)) {
    log_->Log(Logger::Error, "Reject auth id request because state is unknown");
    return;
  }
  // The id token travels in the place of the code, under the same state. The pending entry stays,
  // because OnAuthCompleted still has to find it.
  RedeemAuthCode(idToken, state);
}

void ConnectServer::RedeemAuthCode(const std::string& code, const std::string& state) {
  const ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  // The request is made with the device's own token, recognised by its empty e-mail. The first
  // such token in the list is used.
  const auto device = std::find_if(tokens.tokens.begin(), tokens.tokens.end(),
                                   [](const ConnectToken& token) { return token.email.empty(); });
  if (device == tokens.tokens.end()) return;
  const auto promise = inviteRedeem_(code, state, config_->GetDisplayComputerName(), *device);
  if (!promise) return;
  promise->Then(*cs_,
                SignalConnections::AsyncWithLifetimeCheck(
                    *cs_, [this](const RestApiClient::Result& result) { OnRedeemResult(result); }));
}

// Like RedeemAuthCode, but run on signallingRunner_ and reporting to the caller. The strings are
// captured by value because the work may run after this call has returned. A status of 0 tells the
// caller that no request was sent; otherwise it gets the status and text of the reply.
void ConnectServer::RedeemConnectCode(const std::string& code, const std::string& state,
                                      RedeemAnswered answered) {
  signallingRunner_.RunAsync([this, code, state, answered = std::move(answered)] {
    // The empty token id means that nothing is to be replaced: OnAuthCompleted then skips the
    // removal and just adds the token.
    AddPendingAuth(PendingAuth{state, {}});
    const ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
    const auto device = std::find_if(tokens.tokens.begin(), tokens.tokens.end(),
                                     [](const ConnectToken& token) { return token.email.empty(); });
    if (device == tokens.tokens.end()) {
      log_->Log(Logger::Error, "Could not find identity token for device");
      answered(0, "Could not find identity token for device");
      return;
    }
    log_->Log(Logger::Info, "Sending connect code redemption for a tool");
    const auto promise = inviteRedeem_(code, state, config_->GetDisplayComputerName(), *device);
    if (!promise) {
      answered(0, "The request could not be sent");
      return;
    }
    promise->Then(*cs_, SignalConnections::AsyncWithLifetimeCheck(
                            *cs_, [this, answered](const RestApiClient::Result& result) {
                              log_->Log(Logger::Info, "Connect code redemption answered: {}",
                                        result.status);
                              answered(result.status, result.ToString());
                            }));
  });
}

// Only logs, for success as well as failure. The new token isn't taken from this reply; it is
// stored when OnAuthCompleted runs.
void ConnectServer::OnRedeemResult(const RestApiClient::Result& result) {
  if (result.status >= 200 && result.status <= 299) {
    log_->Log(Logger::Info, "Redeem succeeded: ");
  } else {
    log_->Log(Logger::Info, "Redeem status: {}", result.ToString());
  }
}

// Accepts a token only for a state that this server has recorded itself, then stores it and
// announces it through AuthCompleted. The announcement comes last, so listeners that read the
// configuration find the token already there.
void ConnectServer::OnAuthCompleted(const ConnectInterface::AuthCompletedInfo& info) {
  const std::optional<PendingAuth> pending = FindPendingAuth(info.authId);
  if (!pending) {
    log_->Log(Logger::Error, "Reject auth token for {} because state is unknown", info.token.email);
    return;
  }
  // A state is good for one completion. Erasing it before the token work means a second completion
  // with the same id is rejected, even if this one aborts below.
  std::erase_if(pendingAuths_, [&](const PendingAuth& auth) { return auth.state == info.authId; });
  log_->Log(Logger::Info, "Got auth completion for: {}", info.token.email);
  ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  if (!pending->tokenId.empty()) {
    log_->Log(Logger::Info, "Removing token id: {}", pending->tokenId);
    // Removal affects only the local copy, so returning here leaves the stored tokens untouched
    // and the new token is not added.
    if (!tokens.RemoveToken(pending->tokenId)) {
      log_->Log(Logger::Error, "Could not find token with id: {} - aborting auth completed",
                pending->tokenId);
      return;
    }
  }
  tokens.AddOrUpdateToken(info.token);
  config_->SetServerAuthTokens(tokens);
  AuthCompleted(IConnectServer::AuthCompletedInfo{info.authId, info.token.email});
}

}  // namespace zarn
