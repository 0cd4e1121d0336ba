#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/connect/cloud/SessionsServer.h"
#include "zarn/protocol/rtc/auth/RateLimitInterface.h"
#include "zarn/protocol/rtc/auth/RtcAuth.h"

namespace zarn {

class ConnectEventReporter;

// Logs a Windows account on with the user name and password of the viewer's AuthMesg, checks it
// against the allowed lists (or, with those off, the built-in Users and Administrators groups)
// and grants all rights. Every attempt takes a token from the service-wide limiter; only a
// successful one gives it back. The password is wiped from the handler's copy when it returns
// and appears in no log line or event.
class RtcLocalAuth : public RtcAuth, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  RtcLocalAuth(const LogComponentPtr& logger, std::shared_ptr<RateLimitInterface> limiter,
               std::string connectionId, ConnectEventReporter* reporter);
  ~RtcLocalAuth() override;
  RtcLocalAuth(const RtcLocalAuth&) = delete;
  RtcLocalAuth& operator=(const RtcLocalAuth&) = delete;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  int GetKind() const override { return kLocal; }

  // Configuration, written by the creator before attaching.
  void SetPeerDetails(IncommingPeerConnectionInfo details) { peerDetails_ = std::move(details); }
  void SetAllowedGroups(std::vector<std::string> groups) { allowedGroups_ = std::move(groups); }
  void SetAllowedUsers(std::vector<std::string> users) { allowedUsers_ = std::move(users); }
  void SetUseAllowedLists(bool use) { useAllowedLists_ = use; }
  // With it on, an administrator may connect to any Windows session.
  void SetCheckAnySession(bool check) { checkAnySession_ = check; }

 private:
  void OnAuthMesg(RtcControl* control, const rtcproto::AuthMesg& message);
  void HandleUserPass(const rtcproto::AuthMesg& message);
  void FailAuth(rtcproto::ErrorMesg_ErrorCode code, const std::string& reason,
                const std::string& detail, const std::string& user);
  bool IsInAllowedUsers(const LocalUser& user);

  LogComponentPtr log_;  // "auth_local"
  std::shared_ptr<RtcControl> control_;
  std::shared_ptr<RateLimitInterface> limiter_;
  std::string connectionId_;
  IncommingPeerConnectionInfo peerDetails_;
  std::vector<std::string> allowedGroups_;
  std::vector<std::string> allowedUsers_;
  bool useAllowedLists_ = false;
  ConnectEventReporter* reporter_;
  bool requestSeen_ = false;
  bool checkAnySession_ = false;
  SignalConnections connections_;
};

}  // namespace zarn
