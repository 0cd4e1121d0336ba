/*
 * Turns the requests read from one client's pipe into calls on the connect server and the
 * settings, and turns their signals into messages back. Consume reads requests and queues them on
 * the server's runner, where Dispatch checks the client's rights and carries them out. Outgoing
 * messages pass through Send, which shares output_ with SetOutput under a mutex. Administrator
 * checks rest on peer_ and session checks on clientSessionId_, so both must be set before requests
 * that need them arrive. toolMode narrows what is accepted and changes how refusals are reported.
 */
#include "zarn/ipc/RemoteConnectServer_Server.h"

#include <algorithm>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/Uuid.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/ConfigValue.h"
#include "zarn/ipc/RemoteConfig.h"
#include "zarn/protocol/messages/ControlRelay.h"

namespace zarn {

namespace {

// A tool asks for settings changes and resets, asks the service to sign in and redeems connect
// codes. Anything else, including a request kind added later or one this build does not know, is
// not a tool's business: a message is taken only when nothing is left once the allowed requests
// are removed from it.
bool AllowedForTools(const connect::RemoteConnectClientMesg& message) {
  // Works on a copy because the caller still dispatches the original. A message that holds a
  // setting change together with a close request leaves the close request behind here, so the
  // whole message is refused, the setting change included.
  connect::RemoteConnectClientMesg rest = message;
  rest.clear_connect();
  rest.clear_set_server_config();
  rest.clear_delete_server_config();
  rest.clear_reset_all_settings();
  rest.clear_add_auth_nonce();
  rest.clear_remove_auth_nonce();
  rest.clear_redeem_connect_code();
  // The serialized size also counts fields this build does not know, and a request with nothing
  // filled in still takes its tag and length bytes. A completely empty message has size 0, passes,
  // and makes Dispatch do nothing.
  return rest.ByteSizeLong() == 0;
}

// Bounds of what a tool may hand over for a redemption: a code as people type it, and a state
// as the tool makes it (40 hexadecimal digits).
constexpr size_t kMaxConnectCodeBytes = 256;
constexpr size_t kMaxRedeemStateBytes = 128;

}  // namespace

// log, server and config are used without a null check and must be given; authRouter and launcher
// may be null, which turns off code routing and proxy launches. The server must outlive this
// object, because the destructor still calls it.
RemoteConnectServer_Server::RemoteConnectServer_Server(const LogComponentPtr& log,
                                                       IConnectServer* server,
                                                       ConnectConfig* config,
                                                       IInteractiveAuthRouter* authRouter,
                                                       IDesktopProxyLauncher* launcher)
    : log_(log->CreateChild("remoteserver_server")),
      server_(server),
      config_(config),
      runner_(server->GetRunner()),
      launcher_(launcher),
      authRouter_(authRouter),
      connections_(server->GetRunner(), "rcss") {
  using SC = SignalConnections;
  connections_.Add(server_->StateChanged.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](IConnectServer*, IConnectServer::State oldState,
                           IConnectServer::State newState) { SendState(oldState, newState); })));
  // The list is fetched again on each change and sent whole, so the client replaces its copy
  // instead of applying differences.
  connections_.Add(server_->ActiveConnectionsChanged.connect(
      SC::SameThreadWithLifetimeCheck(connections_, [this] { SendActiveConnections(); })));
  connections_.Add(server_->AuthCompleted.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const IConnectServer::AuthCompletedInfo& info) {
        connect::RemoteConnectServerMesg message;
        message.mutable_auth_completed()->set_email(info.account);
        message.mutable_auth_completed()->set_login_id(info.nonce);
        Send(message);
      })));
  connections_.Add(server_->InteractiveAuthRequestCancelled.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](IConnectServer*, const std::string& requestId) {
        // The id goes before the client is told, so an answer already on its way finds nothing in
        // CompleteInteractiveAuth and is ignored. The cancellation is sent even when this client
        // was never asked.
        pendingAuthRequests_.erase(requestId);
        connect::RemoteConnectServerMesg message;
        message.mutable_interactive_auth_request_cancel()->set_request_id(requestId);
        Send(message);
      })));
  connections_.Add(server_->ControlPeerAndEventReceived.connect(SC::SameThreadWithLifetimeCheck(
      connections_,
      [this](IConnectServer*, const ActiveConnectionInfo& info,
             const rtcproto::ControlPeerAndEvent& event) { OnControlPeerAndEvent(info, event); })));
  // The name of the changed key is not needed, since SendConfig sends the whole set. The delay is
  // 25000 microseconds, or 25 ms, so that a burst of changes can share one message.
  connections_.Add(config_->ValueChanged.connect(SC::AsyncDebouncedWithLifetimeCheck(
      connections_, [this](const std::string&) { SendConfig(); },
      TimeVal(0, kDebounceMicroseconds))));
}

// Withdraws the registered code first, so that neither the router nor the connect server keeps a
// code whose agent is gone.
RemoteConnectServer_Server::~RemoteConnectServer_Server() {
  if (authRouter_) authRouter_->RemovePreConnectCode(preConnectCode_, clientSessionId_);
  server_->RemovePreConnectAuthCode(preConnectCode_);
  // Emitted while the members still exist, so a listener can still read the session id or user.
  // The pointer must not be kept after the handler returns.
  Destroyed(this);
  connections_.DisconnectAll(false);
  // Requests queued by Consume hold a bare pointer to this object, so the runner has to be
  // cancelled before the members are destroyed.
  runner_.Cancel();
}

// Call this before the client registers a pre-connect code: the router unties a code only for the
// session it was tied to, and removal uses the id held at that moment. An empty user makes
// CompleteInteractiveAuth ignore answers. Administrator rights do not come from here but from
// SetPeer.
void RemoteConnectServer_Server::SetClientUser(const ClientIdentity& user, uint32_t sessionId) {
  clientUser_ = user;
  clientSessionId_ = sessionId;
}

void RemoteConnectServer_Server::SendInteractiveAuthRequest(
    const IConnectServer::InteractiveAuthRequest& request) {
  // Recorded before sending, so that even an immediate answer finds its id. Only ids in this set
  // are accepted by CompleteInteractiveAuth, each one once.
  pendingAuthRequests_.insert(request.requestId);
  connect::RemoteConnectServerMesg message;
  auto* out = message.mutable_interactive_auth_request();
  out->set_request_id(request.requestId);
  *out->mutable_peer_info() = request.peer;
  Send(message);
}

// Stricter than CanAccess, which looks at the session alone. With client session 2, a partner
// connection capturing session 2 matches; one of another kind in session 2, or one without a
// capture session, does not.
bool RemoteConnectServer_Server::IsPartnerOfThisSession(const ActiveConnectionInfo& info) const {
  return info.authType == ActiveConnectionInfo::kPartnerConnection && info.captureSessionId &&
         *info.captureSessionId == clientSessionId_;
}

// GetActiveConnections returns a copy of the list, so closing a connection inside the loop does
// not disturb the iteration.
void RemoteConnectServer_Server::CloseConnectionsOfAgent() {
  for (const auto& info : server_->GetActiveConnections()) {
    if (!IsPartnerOfThisSession(info)) continue;
    log_->Log(Logger::Info, "Cleaning up connection because agent closed: {}", info.connectionId);
    server_->CloseActiveConnection(info.connectionId, kAgentClosedReason);
  }
}

// Attaches a pipe, or detaches it when given null. A new pipe gets the current state and settings
// at once, because signals emitted earlier never reached it.
void RemoteConnectServer_Server::SetOutput(ByteOutputStream* output) {
  {
    // The lock covers only the pointer swap. Send takes the same non-recursive mutex, so holding
    // it through the SendState and SendConfig calls below would deadlock.
    std::lock_guard lock(outputMutex_);
    output_ = output;
  }
  if (!output) return;
  const auto state = server_->GetState();
  // The same value as old and new state marks a snapshot, not a transition.
  SendState(state, state);
  SendConfig();
}

// Reads every complete message now available, and stops when ReadDelimitedMessage reports no more.
// It returns true in either case, also for a null input.
bool RemoteConnectServer_Server::Consume(ByteInputStream* input) {
  connect::RemoteConnectClientMesg message;
  while (input && ReadDelimitedMessage(*log_, *input, message)) {
    // The message is captured by value, because the local one is cleared and reused for the next
    // request before the queued task needs it.
    runner_.RunAsync([this, message] { Dispatch(message); });
    message.Clear();
  }
  return true;
}

// The checks are independent, not alternatives: a message carrying several requests has each
// carried out, in the order written here. Each request applies its own rights check, where it has
// one, after the tool filter.
void RemoteConnectServer_Server::Dispatch(const connect::RemoteConnectClientMesg& message) {
  if (toolMode && !AllowedForTools(message)) {
    log_->Log(Logger::Warn, "Tool-mode connection sent a restricted message; ignoring");
    return;
  }
  if (message.has_connect()) {
    log_->Log(Logger::Debug, "Got connect message");
    // A tool's sign-in request is an administrator's only.
    if (toolMode && !peer_.administrator)
      log_->Log(Logger::Error, "Not allowed to sign in");
    else
      server_->Connect();
  }
  if (message.has_disconnect()) {
    log_->Log(Logger::Debug, "Got disconnect message");
    server_->Disconnect();
  }
  if (message.has_set_server_config()) {
    log_->Log(Logger::Debug, "Get configuration change message");
    // The two refusal paths divide by kind of client: SetOneSetting reports rights and policy
    // refusals to a tool, while RefuseSettingChange speaks only to an agent.
    if (!SetOneSetting(message.set_server_config().value())) RefuseSettingChange("SetServerConfig");
  }
  if (message.has_delete_server_config() && !DeleteSetting(message.delete_server_config().name()))
    RefuseSettingChange("DeleteServerConfig");
  if (message.has_reset_all_settings()) {
    if (peer_.administrator && config_->GetAllowChangeConfig()) {
      server_->ResetAllSettings();
    } else {
      log_->Log(Logger::Error, "Not allowed to change config");
      // A tool waits for no other answer: tell it, so that it does not report success; an agent
      // tells its user.
      SendRefused("ResetAllSettings");
    }
  }
  if (message.has_get_active_connection_infos()) SendActiveConnections();
  if (message.has_close_active_connection()) {
    const auto& close = message.close_active_connection();
    server_->CloseActiveConnection(close.connection_id(), static_cast<int>(close.reason()));
  }
  if (message.has_add_auth_nonce()) {
    if (peer_.administrator && config_->GetAllowAddRemoteAccessUsers()) {
      server_->AddAuthNonce(message.add_auth_nonce().nonce());
    } else {
      log_->Log(Logger::Error, "Disallowing adding auth nonce");
      // A sign-in that carries this nonce can never be accepted: the agent must not offer it.
      SendRefused("AddAuthNonce");
    }
  }
  if (message.has_remove_auth_nonce()) {
    // Dropping another login's nonce ends that login's pending sign-in: an administrator's call.
    if (peer_.administrator)
      server_->RemoveAuthNonce(message.remove_auth_nonce().nonce());
    else
      log_->Log(Logger::Error, "Disallowing removing auth nonce");
  }
  if (message.has_interactive_auth_complete())
    CompleteInteractiveAuth(message.interactive_auth_complete());
  if (message.has_send_rtc_control_peer_and_event()) {
    const auto& send = message.send_rtc_control_peer_and_event();
    // The lookup supplies the capture session for CanAccess. An event for a connection in another
    // session is dropped with only the trace line that CanAccess writes.
    const ActiveConnectionInfo* info = server_->FindActiveConnection(send.connection_id());
    if (!info)
      log_->Log(Logger::Warn, "Dropping control peer event message for unknown connection: {}",
                send.connection_id());
    else if (CanAccess(*info))
      server_->SendControlPeerAndEvent(send.connection_id(), send.control_peer_and_event());
  }
  if (message.has_add_pre_connect_auth_code())
    AddPreConnectCode(message.add_pre_connect_auth_code().auth_code());
  if (message.has_remove_pre_connect_auth_code()) RemovePreConnectCode();
  if (message.has_launch_elevated_desktop_proxy_client())
    LaunchDesktopProxy(message.launch_elevated_desktop_proxy_client().pipe_name());
  if (message.has_redeem_connect_code()) RedeemConnectCode(message.redeem_connect_code());
  if (message.has_remove_remote_access_user())
    RemoveRemoteAccessUser(message.remove_remote_access_user().token_id());
  if (message.has_session_user_id_changed()) {
    const std::string& userId = message.session_user_id_changed().user_id();
    // The message is only trusted from a process running as root.
    if (!userId.empty() && peer_.administrator) SessionUserIDChanged(userId);
  }
}

// The order of the tests decides. Keys the service sets itself are refused whatever the policy
// says. The token key must pass two switches: with adding users allowed but AllowChangeConfig off,
// it is still refused by the last test. The permission keys return true before that test, so they
// stay changeable when settings are locked.
bool RemoteConnectServer_Server::MayChangeKey(const std::string& name, std::string* why) {
  const auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (name == keys::CloudDeviceConfig().name || name == keys::UpdateRolloutGroup().name)
    return refuse("the service sets it itself");
  if (name == keys::ServerAuthTokensEncoded().name && !config_->GetAllowAddRemoteAccessUsers()) {
    log_->Log(Logger::Error, "Disallowing auth key editing");
    return refuse("adding remote access users is turned off");
  }
  // When this switch is off the key is not refused yet: it falls through and can still be allowed
  // by AllowChangeConfig.
  if (name == keys::RtcPreferredAudioCaptureDeviceName().name &&
      config_->GetRtcAllowChangePreferredAudioCaptureDeviceName())
    return true;
  if (name == keys::MacRemoteDesktopPermissionsReviewedOnce().name ||
      name == keys::MacScreenRecordingPermissionsRequested().name)
    return true;
  if (config_->GetAllowChangeConfig()) return true;
  // The policy is the service's to enforce: a client's own locks are no guarantee.
  log_->Log(Logger::Error, "Not allowed to change config: {} is locked by AllowChangeConfig", name);
  return refuse("changing settings is turned off (AllowChangeConfig)");
}

void RemoteConnectServer_Server::RefuseSettingChange(const std::string& request) {
  if (toolMode) return;
  // The agent's copy of the settings already shows the change: the stored values put it back,
  // and the refusal lets the agent tell its user.
  SendConfig();
  // Sent after the settings, so the agent already has the stored values when it learns of the
  // refusal.
  SendRefused(request);
}

// Tests rights, then policy, then that the key exists with the right kind, and only then stores.
// True means the value was stored, not that it is in force: with a policy override it returns true
// and a tool is still told why nothing changed.
bool RemoteConnectServer_Server::SetOneSetting(const connect::ConfigValue& value) {
  ConfigEntry entry;
  ConfigValueToEntry(value, entry);
  if (!peer_.administrator) {
    log_->Log(Logger::Error, "Not allowed to change config");
    SendSettingRefused(entry.name, "only an administrator may change the service's settings");
    return false;
  }
  if (std::string why; !MayChangeKey(entry.name, &why)) {
    SendSettingRefused(entry.name, why);
    return false;
  }
  const ConfigEntry* key = FindConfigKey(entry.name);
  // A name that is not registered, or a value of another kind than the registered key, such as
  // text for a number, must not reach SetValue.
  if (!key || key->kind != entry.kind) return false;
  if (entry.name == keys::ServerAuthTokensEncoded().name) {
    // Clients only ever see tokens without their signatures: put back the stored token of every
    // id the client kept.
    ConnectTokens incoming;
    ConnectTokens stored;
    ConfigEntry current = *key;
    config_->GetValue(current);
    if (incoming.FromJson(entry.stringValue) && stored.FromJson(current.stringValue)) {
      // Only the incoming list is written back. With ids k1 and k2 stored and k1 and k3 sent, k1
      // gets its stored token again, k3 is kept as sent, and k2 is gone: leaving an id out is how
      // a client deletes it.
      for (auto& token : incoming.tokens) {
        if (auto twin = stored.FindById(token.id)) token.token = twin->token;
      }
      entry.stringValue = incoming.ToJson();
    }
  }
  // Taken from the registered key, so the client's message has no say in this flag.
  entry.secure = key->secure;
  config_->SetValue(entry, *key);
  // The value is kept, but the policy's stays in force (and is what the client is sent back).
  if (config_->HasOverride(entry.name)) SendSettingRefused(entry.name, "the device policy sets it");
  return true;
}

bool RemoteConnectServer_Server::DeleteSetting(const std::string& name) {
  if (!peer_.administrator) {
    log_->Log(Logger::Error, "Not allowed to change config");
    return false;
  }
  // No reason is collected here; the caller answers with the name of the request alone.
  if (!FindConfigKey(name) || !MayChangeKey(name)) return false;
  config_->ResetValue(name);
  return true;
}

void RemoteConnectServer_Server::AddPreConnectCode(const std::string& code) {
  // A client holds one code at a time. The earlier one is withdrawn before the checks, so it stays
  // withdrawn even when the new code is refused.
  RemovePreConnectCode();
  if (!peer_.administrator) {
    log_->Log(Logger::Error, "Not adding preconnect auth code for a client without rights");
    return;
  }
  if (!config_->GetAllowScreenSharing()) {
    log_->Log(Logger::Error, "Not adding preconnect auth code because screen sharing is disabled");
    return;
  }
  // Remembered because the removal request carries no code that is used, and the destructor needs
  // it too.
  preConnectCode_ = code;
  server_->AddPreConnectAuthCode(code);
  if (authRouter_) authRouter_->AddPreConnectCode(code, clientSessionId_);
}

void RemoteConnectServer_Server::RemovePreConnectCode() {
  if (authRouter_) authRouter_->RemovePreConnectCode(preConnectCode_, clientSessionId_);
  server_->RemovePreConnectAuthCode(preConnectCode_);
  preConnectCode_.clear();
}

void RemoteConnectServer_Server::RemoveRemoteAccessUser(const std::string& tokenId) {
  if (!peer_.administrator || !config_->GetAllowAddRemoteAccessUsers()) {
    log_->Log(Logger::Error, "Disallowing removing remote access user");
    if (toolMode) SendRefused("RemoveRemoteAccessUser");
    return;
  }
  // Only the named token goes: one the service stored meanwhile stays.
  ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  // Written only when RemoveToken reports a change, which avoids a needless settings write.
  if (tokens.RemoveToken(tokenId)) config_->SetServerAuthTokens(tokens);
}

// Each refusal is answered with status 0 and the request's state, since the client keeps its
// callback under that state until an answer comes.
void RemoteConnectServer_Server::RedeemConnectCode(const connect::RedeemConnectCodeMesg& request) {
  // A copy, because the answer may be sent after Dispatch has returned and its message is gone.
  const std::string state = request.state();
  auto answer = [this, state](int status, const std::string& text) {
    connect::RemoteConnectServerMesg message;
    auto* result = message.mutable_redeem_connect_code_result();
    result->set_state(state);
    result->set_status(status);
    result->set_text(text);
    Send(message);
  };
  if (!peer_.administrator || !config_->GetAllowAddRemoteAccessUsers()) {
    log_->Log(Logger::Error, "Disallowing connect code redemption");
    answer(0, "Not allowed to add remote access users");
    return;
  }
  const std::string& code = request.code();
  // Both limits are inclusive: a code of 256 bytes and a state of 128 bytes pass, one byte more is
  // refused. An empty state is refused because the answer could not be matched to a request.
  if (code.empty() || code.size() > kMaxConnectCodeBytes || state.empty() ||
      state.size() > kMaxRedeemStateBytes) {
    log_->Log(Logger::Error, "Refusing a malformed connect code redemption");
    answer(0, "Malformed connect code or state");
    return;
  }
  // The answer comes back on the connect server's runner, and only while this client lives.
  server_->RedeemConnectCode(
      code, state,
      SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [answer](int status, const std::string& text) { answer(status, text); }));
}

// The counterpart of RefuseSettingChange, for tools only. Unlike SendRefused it fills in the
// setting and the reason, which lets the receiver tell the two kinds of refusal apart.
void RemoteConnectServer_Server::SendSettingRefused(const std::string& setting,
                                                    const std::string& reason) {
  // A tool waits for its change to show up and would otherwise only see that it did not.
  if (!toolMode) return;
  connect::RemoteConnectServerMesg message;
  auto* refused = message.mutable_request_refused();
  refused->set_request("SetServerConfig");
  refused->set_setting(setting);
  refused->set_reason(reason);
  Send(message);
}

void RemoteConnectServer_Server::SendRefused(const std::string& request) {
  connect::RemoteConnectServerMesg message;
  message.mutable_request_refused()->set_request(request);
  Send(message);
}

// The checks run from fixed facts about the connection to the present state of the session. The
// client gets no message back, whether the launch is refused or attempted.
void RemoteConnectServer_Server::LaunchDesktopProxy(const std::string& endpointName) {
  if (!launcher_) {
    log_->Log(Logger::Error,
              "Refusing launchelevateddesktopproxyclient: no proxy launcher configured for this "
              "connection");
    return;
  }
  // Only the agent the launcher registered for a session, calling from that session, may start
  // a proxy there, and only on a pipe name of the form the agent makes.
  if (!agentPipe || clientSessionId_ == ClientIdentity::kNoSession ||
      peer_.sessionId != clientSessionId_ || !IsUuidString(endpointName)) {
    log_->Log(Logger::Error, "Refusing launchelevateddesktopproxyclient from this client");
    return;
  }
  // The injector runs elevated: it is started only while partners take part in this session.
  const auto connections = server_->GetActiveConnections();
  // none_of is true for an empty list, so having no connections at all also refuses the launch.
  if (std::none_of(
          connections.begin(), connections.end(),
          [this](const ActiveConnectionInfo& info) { return IsPartnerOfThisSession(info); })) {
    log_->Log(Logger::Error, "Refusing launchelevateddesktopproxyclient from this client");
    return;
  }
  // The remaining fields keep their defaults: no fallback to the console session, the integrity
  // level of the user's own token, and no UI access.
  IDesktopProxyLauncher::LaunchParameters parameters;
  parameters.user = clientUser_;
  parameters.arguments = {"--desktopproxy", endpointName};
  launcher_->LaunchDesktopProxyClientInUserSession(parameters);
}

// Erasing the id both checks and closes the request, so a second answer with the same id erases
// nothing and is ignored. The identity passed on is the one set through SetClientUser, never one
// named in the message.
void RemoteConnectServer_Server::CompleteInteractiveAuth(
    const connect::InteractiveAuthComplete& complete) {
  if (clientUser_.user.empty()) return;
  // Only an answer to a request this client was asked and that is still open.
  if (pendingAuthRequests_.erase(complete.request_id()) == 0) return;
  // Only a missing mask is replaced below; a mask explicitly sent as 0 is passed on as 0.
  uint32_t accessMask = complete.access_mask();
  if (!complete.has_access_mask()) {
    // An agent that does not say what it granted grants the least.
    log_->Log(Logger::Warn,
              "Interactive auth answer for {} carries no access mask; granting view only",
              complete.request_id());
    accessMask = IConnectServer::kAccessViewOnly;
  }
  server_->InteractiveAuthComplete(complete.request_id(), clientUser_,
                                   static_cast<int>(complete.result()), accessMask);
}

// Used for control events in both directions. A connection without a capture session belongs to no
// client and is denied.
bool RemoteConnectServer_Server::CanAccess(const ActiveConnectionInfo& info) {
  const bool allowed = info.captureSessionId && *info.captureSessionId == clientSessionId_;
  log_->Log(Logger::Trace,
            "CanClientAccessActiveConnection conn={} aciCapSessionId={} clientSessionId={} "
            "allowed={}",
            info.connectionId,
            info.captureSessionId ? std::to_string(*info.captureSessionId) : "(unset)",
            clientSessionId_, allowed);
  return allowed;
}

void RemoteConnectServer_Server::OnControlPeerAndEvent(const ActiveConnectionInfo& info,
                                                       const rtcproto::ControlPeerAndEvent& event) {
  // The hop mark shows that an event has already crossed a service pipe. Such events stop here,
  // and the mark is added to those sent on, so an event cannot circle between the two ends.
  if (ControlPeerAndEventHasHop(event, kPipeRsrv) || !CanAccess(info)) return;
  connect::RemoteConnectServerMesg message;
  auto* send = message.mutable_send_rtc_control_peer_and_event();
  send->set_connection_id(info.connectionId);
  *send->mutable_control_peer_and_event() = WithHop(event, kPipeRsrv);
  Send(message);
}

// The close reason and detail are read from the server at sending time, so the snapshot from
// SetOutput carries them as well.
void RemoteConnectServer_Server::SendState(IConnectServer::State oldState,
                                           IConnectServer::State newState) {
  connect::RemoteConnectServerMesg message;
  auto* change = message.mutable_server_state_change();
  int detail = 0;
  const int reason = server_->GetLastCloseReason(&detail);
  change->set_old_state(oldState);
  change->set_new_state(newState);
  change->set_close_code(reason);
  change->set_close_detail(detail);
  Send(message);
}

void RemoteConnectServer_Server::SendConfig() {
  log_->Log(Logger::Debug, "Sending config changed");
  connect::RemoteConnectServerMesg message;
  *message.mutable_server_config() = ConfigForClients(*config_);
  Send(message);
}

// Serves both the change signal and a client's explicit request, with the same full list.
void RemoteConnectServer_Server::SendActiveConnections() {
  connect::RemoteConnectServerMesg message;
  *message.mutable_active_connection_infos() =
      MakeActiveConnectionInfosMesg(server_->GetActiveConnections());
  Send(message);
}

bool RemoteConnectServer_Server::Send(const connect::RemoteConnectServerMesg& message) {
  // Held through the write, so messages from different threads cannot mix their bytes on the pipe,
  // and SetOutput(nullptr) returns only after a running write has ended.
  std::lock_guard lock(outputMutex_);
  // A message without a pipe is dropped, not queued. The state and settings are sent afresh when
  // the next pipe is attached; the list of connections has to be asked for or wait for its next
  // change.
  if (!output_) {
    log_->Log(Logger::Debug, "Dropping message: client connection is gone");
    return false;
  }
  return WriteDelimitedMessage(*output_, message);
}

}  // namespace zarn
