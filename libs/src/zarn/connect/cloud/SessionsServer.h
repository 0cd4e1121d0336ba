#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "zarn/base/Signal.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/control_event.pb.h"

namespace zarn {

// What the connect server needs of the session-proxy server, which runs one session proxy per
// remote connection on the signalling thread: its table of active connections, the closing of
// one, control events and interactive decisions for one, and the proxy and ICE servers its
// session proxies use for their own connections.
class SessionsServer {
 public:
  virtual ~SessionsServer() = default;

  virtual std::vector<ActiveConnectionInfo> GetActiveConnectionInfos() = 0;
  // The connection information of the session proxy of `connectionId`, or null.
  virtual const ActiveConnectionInfo* FindActiveConnectionInfo(const std::string& connectionId) = 0;
  virtual void CloseConnection(const std::string& connectionId, int32_t reason) = 0;
  // Hands the event to the session proxy of `connectionId`; false when there is none.
  virtual bool SendControlPeerAndEvent(const std::string& connectionId,
                                       const rtcproto::ControlPeerAndEvent& event) = 0;
  virtual void SetInteractiveAuthResult(const std::string& connectionId, const ClientIdentity& user,
                                        int result, uint32_t accessMask) = 0;
  // The proxy and the ICE servers that session proxies use from their next connection on.
  virtual void SetProxy(const rtc::ProxyInfo& proxy) = 0;
  virtual void SetIceServers(const std::vector<ConnectInterface::IceServer>& servers) = 0;
  // The host's local servers, which session proxies may open tunnels to. A server without
  // tunnels ignores them.
  virtual void SetTunnelServers(const std::vector<ConnectServerInfo>& /*servers*/) {}

  signals::signal<void()> ActiveConnectionsChanged;
  signals::signal<void(const ActiveConnectionInfo&,
                       const rtcproto::ControlEvent_RestorePhysicalDisplayConfig&)>
      RestorePhysicalDisplayConfigRequested;
};

}  // namespace zarn
