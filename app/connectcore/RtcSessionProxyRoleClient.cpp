/*
 * Adapts the RTC session proxy client to the InProcessProxyClient interface, supplying the
 * Windows-specific checks it needs and passing its Done signal on as the role's own.
 */
#include "RtcSessionProxyRoleClient.h"

#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/connect/app/DesktopProxyLauncherWin.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/protocol/rtc/proxy/client/RtcSessionProxy_Client.h"

namespace zarn {

namespace {

class RtcSessionProxyRoleClient : public InProcessProxyClient {
 public:
  explicit RtcSessionProxyRoleClient(const LogComponentPtr& log)
      : client_(log, Parts()), connections_(ThreadRunnerRtc::Current(), "rsprole") {
    connections_.Add(client_.Done.connect(
        SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] { Done(); })));
  }
  void Start(const std::string& endpointName) override { client_.Start(endpointName); }

 private:
  // The desktop proxy is relaunched only while its user still has a session to start it in.
  static RtcSessionProxy_Client::Parts Parts() {
    // Static, because it runs in the initialiser of client_, before the object is complete.
    RtcSessionProxy_Client::Parts parts;
    parts.findLaunchSession = &DesktopProxyLauncherWin::CanFindLaunchSession;
    // Asked on each call, not once at start; a maximum of 0 displays counts as no driver.
    parts.virtualDisplayDriverPresent = [] {
      return VirtualDisplayManagerWin::MaxVirtualDisplays() > 0;
    };
    return parts;
  }

  RtcSessionProxy_Client client_;
  // Destroyed before client_, being declared after it, so no handler outlives the signal's owner.
  SignalConnections connections_;
};

}  // namespace

std::unique_ptr<InProcessProxyClient> MakeRtcSessionProxyRoleClient(const LogComponentPtr& log) {
  return std::make_unique<RtcSessionProxyRoleClient>(log);
}

}  // namespace zarn
