#pragma once

#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/protocol/rtc/input/MousePointerCapturer.h"
#include "zarn/protocol/rtc/multipartner/MultiPartnerControl.h"
#include "zarn/protocol/rtc/multipartner/PointerOverlay.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace zarn {

// The entry of presenter mode in the agent: turns the router's connections that the local user
// admitted through the screen-sharing request (authentication kind 2) into partners of its one
// MultiPartnerControl, and removes every closed connection again.
//
// Threading: constructed, used and destroyed on the runner the router emits on (the agent's main
// thread). The router, the runner and the overlay are not owned and must outlive the server;
// once the server is destroyed, router events reach nothing.
class MultiPartnerServer {
 public:
  MultiPartnerServer(const LogComponentPtr& parent, ThreadRunner* runner,
                     RtcControlRouter* router, PointerOverlay* overlay,
                     std::unique_ptr<MousePointerCapturerInterface> capturer);
  ~MultiPartnerServer();
  MultiPartnerServer(const MultiPartnerServer&) = delete;
  MultiPartnerServer& operator=(const MultiPartnerServer&) = delete;

  MultiPartnerControl& GetControl() { return *control_; }

 private:
  void OnConnectionArrived(const ActiveConnectionInfo& info,
                           const std::shared_ptr<RtcControl>& control);
  void OnConnectionClosed(const std::string& connectionId);

  LogComponentPtr log_;  // "mps"
  RtcControlRouter* router_;
  std::unique_ptr<MultiPartnerControl> control_;
  SignalConnections connections_;
};

}  // namespace zarn
