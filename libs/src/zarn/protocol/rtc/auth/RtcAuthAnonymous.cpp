/*
 * Answers anonymous authentication requests on one connection: the first is granted at once, and
 * one that follows an earlier request is reported and ends the connection. SetControl subscribes
 * to the hub, whose OnAuth signal leads to OnAuthMesg, while OnAuthRequestReceived sets the shared
 * flag requestSeen_.
 */
#include "zarn/protocol/rtc/auth/RtcAuthAnonymous.h"

#include <utility>

#include "zarn/net/ConnectEventReporter.h"
#include "zarn/protocol/messages/CloudMessages.h"
#include "zarn/protocol/messages/DesktopMessages.h"

namespace zarn {

RtcAuthAnonymous::RtcAuthAnonymous(const LogComponentPtr& logger, std::string connectionId,
                                   ConnectEventReporter* reporter)
    : log_(logger->CreateChild("auth_anon")),
      connectionId_(std::move(connectionId)),
      reporter_(reporter) {}

// The handlers capture this, so they must be gone before the members are.
RtcAuthAnonymous::~RtcAuthAnonymous() { connections_.DisconnectAll(false); }

void RtcAuthAnonymous::SetControl(std::shared_ptr<RtcControl> control) {
  // Dropped before control_ changes, so no handler of the previous hub runs against the new one.
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  connections_.Add(control_->OnAuth.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::AuthMesg& message) { OnAuthMesg(message); })));
  connections_.Add(
      control_->OnAuthRequestReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this] { requestSeen_ = true; })));
}

void RtcAuthAnonymous::OnAuthMesg(const rtcproto::AuthMesg& message) {
  // Requests of other kinds arrive on the same signal and are left alone.
  if (!message.has_anonymous_auth()) return;
  log_->Log(Logger::Trace, "Got anon auth request");
  // Tested before this request is itself announced below; in the other order the first request
  // could be taken for a repeat.
  if (requestSeen_) {
    log_->Log(Logger::Error, "Peer tried to relogin");
    if (reporter_) {
      ConnectEventReporter::Event event;
      auto* failed = event.mutable_auth_failed();
      failed->set_connection_id(connectionId_);
      failed->set_auth_type(connect::ConnectClientMesgEvent::Anonymous);
      *failed->mutable_connection() = MakeIncomingConnection(peerDetails_.EventSource());
      reporter_->AddEvent(event);
    }
    control_->ForceDisconnect(
        MakeErrorMesg(rtcproto::ErrorMesg::AuthFailedTriedToReauth, std::string_view()),
        "Anon auth failed");
    return;
  }
  control_->SendAuthRequestReceived();
  log_->Log(Logger::Info, "Anonymous auth succeeded");
  if (reporter_)
    reporter_->AddAnonymousAuthSucceededEvent(connectionId_, peerDetails_.EventSource());
  RtcControl::AuthInfo info;
  info.kind = kAnonymous;
  info.rights = AccessMask(-1);
  info.canConnectToAnySession = true;
  info.consoleOnly = true;
  control_->SendAuthSucceeded(info);
}

}  // namespace zarn
