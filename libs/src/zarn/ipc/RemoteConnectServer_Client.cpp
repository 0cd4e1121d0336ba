/*
 * Exchanges delimited messages with the service over a byte stream and keeps what the service last
 * reported. Each outgoing call builds one client message and passes it to Send; incoming bytes go
 * through Consume to Handle, which updates the stored state and then raises the matching signal.
 * SetOutput attaches or detaches the stream, and while none is attached requests are dropped. A
 * redeem request is the exception: its callback is told of the failure, whether the stream was
 * missing from the start or went away before the answer.
 */
#include "zarn/ipc/RemoteConnectServer_Client.h"

#include <utility>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/protocol/messages/ControlRelay.h"

namespace zarn {

RemoteConnectServer_Client::RemoteConnectServer_Client(const LogComponentPtr& log,
                                                       ThreadRunner* runner)
    : log_(log->CreateChild("remoteserver_client")),
      runner_(runner),
      config_(std::make_shared<RemoteConnectServer_ClientConfig>()) {}

RemoteConnectServer_Client::~RemoteConnectServer_Client() = default;

// Both values come from the last state change the service sent, and detaching the output does not
// clear them. The detail pointer may be null.
int RemoteConnectServer_Client::GetLastCloseReason(int* detail) {
  if (detail) *detail = closeDetail_;
  return closeReason_;
}

void RemoteConnectServer_Client::Send(const connect::RemoteConnectClientMesg& message) {
  // Nothing is queued for a later connection, and the caller is not told. A request made while
  // detached has to be made again once connected.
  if (output_) WriteDelimitedMessage(*output_, message);
}

void RemoteConnectServer_Client::Connect() {
  connect::RemoteConnectClientMesg message;
  // Calling the mutable accessor is enough to mark the field as present, and that presence is the
  // whole request. The other requests without data work the same way.
  message.mutable_connect();
  Send(message);
}

void RemoteConnectServer_Client::Disconnect() {
  connect::RemoteConnectClientMesg message;
  message.mutable_disconnect();
  Send(message);
}

void RemoteConnectServer_Client::ResetAllSettings() {
  connect::RemoteConnectClientMesg message;
  message.mutable_reset_all_settings();
  Send(message);
}

void RemoteConnectServer_Client::AddAuthNonce(const std::string& nonce) {
  connect::RemoteConnectClientMesg message;
  message.mutable_add_auth_nonce()->set_nonce(nonce);
  Send(message);
}

void RemoteConnectServer_Client::RemoveRemoteAccessUser(const std::string& tokenId) {
  connect::RemoteConnectClientMesg message;
  message.mutable_remove_remote_access_user()->set_token_id(tokenId);
  Send(message);
}

void RemoteConnectServer_Client::RemoveAuthNonce(const std::string& nonce) {
  connect::RemoteConnectClientMesg message;
  message.mutable_remove_auth_nonce()->set_nonce(nonce);
  Send(message);
}

void RemoteConnectServer_Client::LaunchElevatedDesktopProxyClient(const std::string& endpointName) {
  connect::RemoteConnectClientMesg message;
  message.mutable_launch_elevated_desktop_proxy_client()->set_pipe_name(endpointName);
  Send(message);
}

void RemoteConnectServer_Client::AddPreConnectAuthCode(const std::string& code) {
  connect::RemoteConnectClientMesg message;
  message.mutable_add_pre_connect_auth_code()->set_auth_code(code);
  Send(message);
}

void RemoteConnectServer_Client::RemovePreConnectAuthCode(const std::string&) {
  connect::RemoteConnectClientMesg message;
  message.mutable_remove_pre_connect_auth_code();
  Send(message);
}

// Returns null for an unknown id. The pointer leads into connections_, so it must not be kept
// beyond the next list from the service.
const ActiveConnectionInfo* RemoteConnectServer_Client::FindActiveConnection(
    const std::string& connectionId) {
  for (const auto& connection : connections_) {
    if (connection.connectionId == connectionId) return &connection;
  }
  return nullptr;
}

void RemoteConnectServer_Client::CloseActiveConnection(const std::string& connectionId,
                                                       int reason) {
  connect::RemoteConnectClientMesg message;
  auto* close = message.mutable_close_active_connection();
  close->set_connection_id(connectionId);
  close->set_reason(reason);
  Send(message);
}

void RemoteConnectServer_Client::SendControlPeerAndEvent(
    const std::string& connectionId, const rtcproto::ControlPeerAndEvent& event) {
  // An event already marked with this hop has been over the pipe before and is not sent again,
  // which keeps it from circling between the two ends. WithHop puts the mark on those that do go
  // out.
  if (!output_ || ControlPeerAndEventHasHop(event, kPipeRsrv)) return;
  connect::RemoteConnectClientMesg message;
  auto* send = message.mutable_send_rtc_control_peer_and_event();
  send->set_connection_id(connectionId);
  *send->mutable_control_peer_and_event() = WithHop(event, kPipeRsrv);
  Send(message);
}

void RemoteConnectServer_Client::InteractiveAuthComplete(const std::string& requestId,
                                                         const ClientIdentity&, int result,
                                                         uint32_t accessMask) {
  connect::RemoteConnectClientMesg message;
  auto* complete = message.mutable_interactive_auth_complete();
  complete->set_request_id(requestId);
  complete->set_access_mask(accessMask);
  // A number outside the enum leaves the result field unset; the message still goes out with the
  // request id and the access mask.
  if (rtcproto::ErrorMesg_InteractiveAuthResult_IsValid(result))
    complete->set_result(static_cast<rtcproto::ErrorMesg_InteractiveAuthResult>(result));
  Send(message);
}

void RemoteConnectServer_Client::SessionUserIDChanged(const std::string& userId) {
  connect::RemoteConnectClientMesg message;
  message.mutable_session_user_id_changed()->set_user_id(userId);
  Send(message);
}

void RemoteConnectServer_Client::RedeemConnectCode(const std::string& code,
                                                   const std::string& state,
                                                   RedeemAnswered answered) {
  // The callback runs before this method returns, so the caller must be ready for an answer during
  // the call. An empty callback is allowed.
  if (!output_) {
    if (answered) answered(0, "Not connected to the service");
    return;
  }
  connect::RemoteConnectClientMesg message;
  auto* redeem = message.mutable_redeem_connect_code();
  redeem->set_code(code);
  redeem->set_state(state);
  // Stored before sending, so the answer finds it. The state is the key that matches answer to
  // request and must differ between open requests, since a repeat would replace the earlier
  // callback. Without a callback nothing is stored and the result is ignored on arrival.
  if (answered) redeems_[state] = std::move(answered);
  Send(message);
}

// The stream is borrowed, not owned: whoever attaches it must call this with null before
// destroying it, since Send goes on using the raw pointer. The configuration is given the same
// stream.
void RemoteConnectServer_Client::SetOutput(ByteOutputStream* output) {
  output_ = output;
  config_->SetOutput(output);
  if (!output_) {
    // The service's answer can no longer come: none of these waits for ever.
    auto open = std::exchange(redeems_, {});
    // The map was emptied before the first callback runs, so a callback may call RedeemConnectCode
    // again without disturbing this loop. With output_ already null, such a call is answered at
    // once.
    for (auto& [state, answered] : open) answered(0, "The connection to the service was lost");
    return;
  }
  // The list is requested again on each attach, unless SetAsksForActiveConnections(false) was
  // called beforehand, as the tool link does.
  if (!asksForActiveConnections_) return;
  connect::RemoteConnectClientMesg message;
  message.mutable_get_active_connection_infos();
  Send(message);
}

bool RemoteConnectServer_Client::Consume(ByteInputStream* input) {
  connect::RemoteConnectServerMesg message;
  // One call may bring several messages, so it reads until no further one can be had. A null input
  // reads nothing and still returns true.
  while (input && ReadDelimitedMessage(*log_, *input, message)) {
    Handle(message);
    // The same object serves for each message; emptying it keeps a field of one from being taken
    // for part of the next.
    message.Clear();
  }
  return true;
}

// The checks are independent rather than exclusive, so a message with several parts set has each
// handled, in the order below.
void RemoteConnectServer_Client::Handle(const connect::RemoteConnectServerMesg& message) {
  if (message.has_server_state_change()) {
    log_->Log(Logger::Debug, "Got server state changed");
    const auto& change = message.server_state_change();
    // State and close reason are stored before the signal, so a slot that asks the client sees the
    // new values. The old state passed on is the service's own, not the one held here: after a
    // reconnection the signal can say 0 to 2 although state_ was already 2.
    state_ = static_cast<State>(change.new_state());
    closeReason_ = change.close_code();
    closeDetail_ = change.close_detail();
    StateChanged(this, static_cast<State>(change.old_state()), state_);
  }
  if (message.has_server_config()) {
    log_->Log(Logger::Debug, "Got server config changed");
    // This raises the configuration's ValueChanged, from which the auto client learns that it is
    // ready.
    config_->ReplaceAll(message.server_config());
  }
  if (message.has_launch_connect_process_with_args()) {
    log_->Log(Logger::Info, "Launching connect with args");
    const auto& args = message.launch_connect_process_with_args().args();
    // A failed launch is only logged; no answer goes back to the service.
    if (!RunProcess(GetModuleFilePath(), std::vector<std::string>(args.begin(), args.end()), false,
                    nullptr, true))
      log_->Log(Logger::Error, "Could not create connect process!");
  }
  if (message.has_active_connection_infos()) {
    log_->Log(Logger::Debug, "Got active connections");
    // The whole list is replaced before the signal, so slots see the new one. Pointers from
    // FindActiveConnection are invalid from here on.
    connections_ = ActiveConnectionInfosFromMesg(message.active_connection_infos());
    ActiveConnectionsChanged();
  }
  if (message.has_auth_completed()) {
    log_->Log(Logger::Debug, "Got auth completed");
    AuthCompleted(
        AuthCompletedInfo{message.auth_completed().login_id(), message.auth_completed().email()});
  }
  if (message.has_interactive_auth_request()) {
    log_->Log(Logger::Debug, "Got auth interactive auth request");
    InteractiveAuthRequest request;
    request.requestId = message.interactive_auth_request().request_id();
    request.peer = message.interactive_auth_request().peer_info();
    InteractiveAuthRequested(this, request);
  }
  if (message.has_interactive_auth_request_cancel()) {
    log_->Log(Logger::Debug, "Interactive auth request cancelled");
    InteractiveAuthRequestCancelled(this, message.interactive_auth_request_cancel().request_id());
  }
  if (message.has_send_rtc_control_peer_and_event()) {
    const auto& send = message.send_rtc_control_peer_and_event();
    log_->Log(Logger::Trace, "ControlPeerAndEvent: {}", send.connection_id());
    // Only the id is filled in. A slot that needs more about the connection has to look it up with
    // FindActiveConnection.
    ActiveConnectionInfo info;
    info.connectionId = send.connection_id();
    ControlPeerAndEventReceived(this, info, send.control_peer_and_event());
  }
  if (message.has_redeem_connect_code_result()) {
    const auto& result = message.redeem_connect_code_result();
    auto open = redeems_.find(result.state());
    if (open != redeems_.end()) {
      // Taken out and erased before the call, so the callback may start a new request with the
      // same state, and a second result for it finds nothing. Results with an unknown state are
      // ignored.
      RedeemAnswered answered = std::move(open->second);
      redeems_.erase(open);
      answered(result.status(), result.text());
    }
  }
  if (message.has_request_refused()) {
    const auto& refused = message.request_refused();
    // A refusal raises exactly one of the two signals. With a setting named, the reason goes
    // along; otherwise only the name of the request is passed on.
    if (refused.has_setting())
      SettingRefused(refused.setting(), refused.reason());
    else
      RequestRefused(refused.request());
  }
  if (message.has_restore_physical_display_config()) {
    log_->Log(Logger::Debug, "Request to restore physical display config");
    RestorePhysicalDisplayConfigRequested(message.restore_physical_display_config());
  }
}

}  // namespace zarn
