/*
 * Declares the authenticator that serves a viewer's anonymous request on one connection. It is
 * attached to the connection's RtcControl with SetControl, reports to the ConnectEventReporter
 * under its connection id, and keeps the peer details that go along with those reports.
 */
#pragma once

#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/connect/cloud/SessionsServer.h"
#include "zarn/protocol/rtc/auth/RtcAuth.h"

namespace zarn {

class ConnectEventReporter;

// Admits a viewer that asks for anonymous access, with all rights, any session and console only.
class RtcAuthAnonymous : public RtcAuth {
 public:
  RtcAuthAnonymous(const LogComponentPtr& logger, std::string connectionId,
                   ConnectEventReporter* reporter);
  ~RtcAuthAnonymous() override;
  RtcAuthAnonymous(const RtcAuthAnonymous&) = delete;
  RtcAuthAnonymous& operator=(const RtcAuthAnonymous&) = delete;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  int GetKind() const override { return kAnonymous; }
  void SetPeerDetails(IncommingPeerConnectionInfo details) { peerDetails_ = std::move(details); }

 private:
  void OnAuthMesg(const rtcproto::AuthMesg& message);

  LogComponentPtr log_;  // "auth_anon"
  std::shared_ptr<RtcControl> control_;
  std::string connectionId_;
  // Borrowed, not owned: whoever passes the reporter keeps it alive for as long as this object.
  ConnectEventReporter* reporter_;
  IncommingPeerConnectionInfo peerDetails_;
  bool requestSeen_ = false;
  // Declared last, so it is destroyed before the fields above it.
  SignalConnections connections_;
};

}  // namespace zarn
