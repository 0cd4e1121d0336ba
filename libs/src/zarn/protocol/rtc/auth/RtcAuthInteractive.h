#pragma once

#include <memory>
#include <string>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/connect/cloud/SessionsServer.h"
#include "zarn/protocol/rtc/auth/RtcAuth.h"

namespace zarn {

class ConnectEventReporter;

// Asks a person at the host to approve the viewer. The request goes out through
// InteractiveAuthRequested; the answer comes back through SetInteractiveAuthResult and is acted
// on only while this connection's request is pending, and only once.
class RtcAuthInteractive : public RtcAuth, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  RtcAuthInteractive(const LogComponentPtr& logger, std::string connectionId,
                     ConnectEventReporter* reporter);
  ~RtcAuthInteractive() override;
  RtcAuthInteractive(const RtcAuthInteractive&) = delete;
  RtcAuthInteractive& operator=(const RtcAuthInteractive&) = delete;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  int GetKind() const override { return kInteractive; }
  void SetPeerDetails(IncommingPeerConnectionInfo details) { peerDetails_ = std::move(details); }

  // The decision: Accept grants `rights` as `user`; any other result (also one outside the
  // known values) refuses the connection.
  void SetInteractiveAuthResult(int result, const LocalUser& user, AccessMask rights);

  // Emitted once when the viewer asks for approval.
  signals::signal<void()> InteractiveAuthRequested;

 private:
  void OnAuthMesg(RtcControl* control, const rtcproto::AuthMesg& message);
  void FailAuth(rtcproto::ErrorMesg_ErrorCode code, int result);

  LogComponentPtr log_;  // "auth_inter"
  std::shared_ptr<RtcControl> control_;
  std::string connectionId_;
  IncommingPeerConnectionInfo peerDetails_;
  ConnectEventReporter* reporter_;
  bool requestSeen_ = false;
  bool pending_ = false;  // our request went out and no decision has been taken yet
  SignalConnections connections_;
};

}  // namespace zarn
