#pragma once

#include <cstdint>
#include <string>

#include "zarn/base/Signal.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/protocol/messages/cloud_server.pb.h"

// The way a viewer's peer signals reach the host and its answers go back: relayed by the cloud
// or over a LAN connection. The session servers answer each connection through the bridge its
// messages came from.
class ConnectPeerBridge {
 public:
  struct BridgeInfo {
    enum Kind : int32_t { kNone = 0, kCloud = 1, kLan = 2 };
    int32_t kind = kNone;
    std::string address;                                // LAN: the client's IP address without port
    zarn::connect::ConnectServerMesgPeerInfo peerInfo;  // cloud: what the service told of the peer
  };

  virtual ~ConnectPeerBridge() = default;

  virtual void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                                 const std::string& data, const std::string& preConnectAuthCode,
                                 bool flag) = 0;
  virtual BridgeInfo GetPeerInfo(const std::string& peerId, const std::string& connectionId) = 0;
  // Ends the viewer's own connection to the host that carries this connection, behind what was
  // sent to it: a LAN connection carries one and closes. A connection to the cloud is shared by
  // every viewer and stays.
  virtual void EndPeerConnection(const std::string& /*peerId*/,
                                 const std::string& /*connectionId*/) {}

  // Every inbound peer message, one emission per message, in arrival order.
  signals::signal<void(const ConnectInterface::PeerMesg&)> PeerMesgReceived;
};
