/*
 * Makes the proxy client for a requested kind and adapts the desktop proxy client to the
 * InProcessProxyClient interface, forwarding Start and Shutdown inward and the client's Finished
 * signal outward as Done.
 */
#include "DesktopProxyRoleClient.h"

#include "RtcSessionProxyRoleClient.h"

#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/protocol/rtc/proxy/desktop/RtcDesktopProxy_Client.h"
#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"

namespace zarn {

namespace {

// The desktop proxy client as the main object of its role: Done follows its finishing.
class DesktopProxyRoleClient : public InProcessProxyClient {
 public:
  explicit DesktopProxyRoleClient(const LogComponentPtr& log)
      : client_(log, std::make_shared<RoleDesktopParts>()),
        connections_(ThreadRunnerRtc::Current(), "dprole") {
    connections_.Add(client_.Finished.connect(
        SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] { Done(); })));
  }
  void Start(const std::string& endpointName) override { client_.Start(endpointName); }
  void Shutdown() override { client_.Stop(); }

 private:
  RtcDesktopProxy_Client client_;
  // Declared after client_, so it is destroyed first: the handler that captures this is
  // disconnected before the client and its signal go away.
  SignalConnections connections_;
};

}  // namespace

std::unique_ptr<InProcessProxyClient> MakeProxyRoleClient(InProcessProxyClient::Kind kind,
                                                          const LogComponentPtr& log) {
  if (kind == InProcessProxyClient::Kind::RtcSessionProxy)
    return MakeRtcSessionProxyRoleClient(log);
  // A kind that is neither of the two gives null, so a caller must check the result before Start.
  if (kind != InProcessProxyClient::Kind::DesktopProxy) return nullptr;
  return std::make_unique<DesktopProxyRoleClient>(log);
}

}  // namespace zarn
