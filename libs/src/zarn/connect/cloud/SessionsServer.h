#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "zarn/base/Signal.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/protocol/messages/CloudMessages.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/control_event.pb.h"

namespace zarn {

class ConnectEventReporter;

// The details of one remote connection as the session-proxy server reports it.
struct IncommingPeerConnectionInfo {
  enum Type : int32_t { kCloud = 1, kDirect = 2 };

  std::string peerId;
  std::string tunnelId;
  std::string connectionId;
  int32_t connectionType = 0;
  std::string directIpAddress;
  connect::ConnectServerMesgPeerInfo peerInfo;

  // The event reporter's view of the connection; it points into this record.
  ConnectionEventSource EventSource() const {
    ConnectionEventSource source;
    source.connectionId = connectionId;
    source.tunnelId = tunnelId;
    source.peerId = peerId;
    source.kind = connectionType == kCloud    ? ViewerConnectionKind::Cloud
                  : connectionType == kDirect ? ViewerConnectionKind::Direct
                                              : ViewerConnectionKind::Other;
    source.profile = &peerInfo;
    source.directIpAddress = directIpAddress;
    return source;
  }
};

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
  // The service is stopping: every viewer whose session process has not told it yet is sent a
  // close, and its LAN connection ends.
  virtual void EndViewerConnections() {}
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
  // The host's TLS identity (DER certificate and private key) that session proxies present.
  virtual void SetHostIdentity(const std::string& /*certificateDer*/,
                               const std::string& /*privateKeyDer*/) {}
  // What the owner hands over before the first connection: where connection events are recorded,
  // and what starts the session proxies' processes. Neither is owned.
  virtual void SetEventReporter(ConnectEventReporter* reporter) = 0;
  virtual void SetLauncher(IDesktopProxyLauncher* launcher) = 0;

  // A failed tunnel of a session to a local server; `code` is 0 for what session proxies report.
  struct TunnelFailureInfo {
    std::string serverName;
    int32_t code = 0;
  };

  // All emitted on the signalling thread.
  // A session proxy was created for a viewer's offer.
  signals::signal<void(const IncommingPeerConnectionInfo&)> NewSessionProxy;
  // A session proxy's peer connection is up.
  signals::signal<void(const IncommingPeerConnectionInfo&)> IncommingPeerConnection;
  // (peer id, connection id, details)
  signals::signal<void(const std::string&, const std::string&, const IncommingPeerConnectionInfo&)>
      ConnectionEnded;
  // (connection id, peer id): a person at the host has to admit the viewer.
  signals::signal<void(const std::string&, const std::string&)> InteractiveAuthNeeded;
  signals::signal<void(const ActiveConnectionInfo&, const rtcproto::ControlPeerAndEvent&)>
      ControlPeerAndEvent;
  // (failure, handled): a receiver that deals with the failure sets `handled`.
  signals::signal<void(const TunnelFailureInfo&, bool&)> TunnelFailed;
  signals::signal<void()> ActiveConnectionsChanged;
  signals::signal<void(const ActiveConnectionInfo&,
                       const rtcproto::ControlEvent_RestorePhysicalDisplayConfig&)>
      RestorePhysicalDisplayConfigRequested;
};

}  // namespace zarn
