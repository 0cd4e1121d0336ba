/*
 * Puts a viewer's request for approval to a person and turns the answer into a grant or a refusal.
 * SetControl subscribes to the hub; a matching AuthMesg then announces the attempt, marks it
 * pending and emits InteractiveAuthRequested. SetInteractiveAuthResult later ends the attempt
 * through SendAuthSucceeded or FailAuth. Two flags carry the state: requestSeen_ is raised by an
 * attempt of whatever kind announced on the hub, pending_ stands while this object's own prompt
 * awaits its answer.
 */
#include "zarn/protocol/rtc/auth/RtcAuthInteractive.h"

#include <cstdint>
#include <utility>

#include "zarn/net/ConnectEventReporter.h"
#include "zarn/protocol/messages/DesktopMessages.h"

namespace zarn {

namespace {

// The refusal with the person's answer in field 3. An answer outside the known values is still
// written to the wire as it came (the field's type cannot hold it).
rtcproto::ErrorMesg MakeInteractiveError(rtcproto::ErrorMesg_ErrorCode code, int result) {
  if (rtcproto::ErrorMesg_InteractiveAuthResult_IsValid(result)) {
    return MakeErrorMesg(code, static_cast<rtcproto::ErrorMesg_InteractiveAuthResult>(result));
  }
  rtcproto::ErrorMesg error = MakeErrorMesg(code, std::string_view());
  std::string* unknown = error.mutable_unknown_fields();
  // The tag is the field number shifted by three, with wire type 0 (varint) in the low bits: 3 <<
  // 3 gives 0x18.
  unknown->push_back(static_cast<char>((rtcproto::ErrorMesg::kInteractiveResultFieldNumber << 3)));
  // Sign extension to 64 bits is how protobuf encodes a negative enum value, which then takes ten
  // bytes.
  uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(result));
  // Seven bits go out per byte, lowest first, with the top bit set while more follow: 9 becomes
  // 09, 300 becomes AC 02.
  while (value >= 0x80) {
    unknown->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  unknown->push_back(static_cast<char>(value));
  return error;
}

}  // namespace

RtcAuthInteractive::RtcAuthInteractive(const LogComponentPtr& logger, std::string connectionId,
                                       ConnectEventReporter* reporter)
    : log_(logger->CreateChild("auth_inter")),
      connectionId_(std::move(connectionId)),
      reporter_(reporter) {}

// The hub is shared and may outlive this object, so both subscriptions end here, while the fields
// their handlers use still exist.
RtcAuthInteractive::~RtcAuthInteractive() {
  connections_.DisconnectAll(false);
  if (control_) control_->SignalAuth.disconnect(this);
}

void RtcAuthInteractive::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  if (control_) control_->SignalAuth.disconnect(this);
  control_ = std::move(control);
  // A prompt raised for the previous hub must not be answered on the new one.
  pending_ = false;
  if (!control_) return;
  control_->SignalAuth.connect(this, &RtcAuthInteractive::OnAuthMesg);
  connections_.Add(
      control_->OnAuthRequestReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { requestSeen_ = true; })));
}

void RtcAuthInteractive::OnAuthMesg(RtcControl* /*control*/, const rtcproto::AuthMesg& message) {
  if (!message.has_interactive_auth()) return;
  log_->Log(Logger::Trace, "Got interactive login request");
  if (requestSeen_) {
    log_->Log(Logger::Error, "Peer tried to relogin");
    // Dropping the open prompt makes a later Accept count as stray, so it cannot admit a viewer
    // that was just refused.
    pending_ = false;
    FailAuth(rtcproto::ErrorMesg::AuthFailedTriedToReauth, rtcproto::ErrorMesg::Reject);
    return;
  }
  // Raises requestSeen_ here and in the other authenticators on this hub, so whichever request
  // follows is refused.
  control_->SendAuthRequestReceived();
  // Set before the signal, because a listener may answer from inside it and would otherwise be
  // ignored.
  pending_ = true;
  InteractiveAuthRequested();
}

void RtcAuthInteractive::SetInteractiveAuthResult(int result, const LocalUser& user,
                                                  AccessMask rights) {
  log_->Log(Logger::Trace, "Got auth log result: {}, accessMask: {:x}", result, rights.Get());
  // Only the answer to this connection's own pending request counts: a stray or repeated
  // decision must neither admit nor drop the viewer.
  if (!control_ || !pending_) {
    log_->Log(Logger::Error, "Ignoring interactive auth result without a pending request: {}",
              result);
    return;
  }
  pending_ = false;
  if (result != rtcproto::ErrorMesg::Accept) {
    FailAuth(rtcproto::ErrorMesg::AuthFailedInteractiveAuthFailed, result);
    return;
  }
  if (reporter_) {
    reporter_->AddInteractiveAuthSucceededEvent(connectionId_, user.GetAccountName(),
                                                peerDetails_.EventSource());
  }
  RtcControl::AuthInfo info;
  info.kind = kInteractive;
  info.user = LocalUser(user.GetSidString());
  info.rights = rights;
  info.canConnectToAnySession = false;
  info.consoleOnly = false;
  control_->SendAuthSucceeded(info);
}

void RtcAuthInteractive::FailAuth(rtcproto::ErrorMesg_ErrorCode code, int result) {
  if (reporter_) {
    reporter_->AddInteractiveAuthFailedEvent(
        connectionId_, std::string(InteractiveAuthResultText(result)), peerDetails_.EventSource());
  }
  // Needs an attached hub: OnAuthMesg is called by one, and SetInteractiveAuthResult checks for it
  // first.
  control_->ForceDisconnect(MakeInteractiveError(code, result), "Interactive auth failed");
}

}  // namespace zarn
