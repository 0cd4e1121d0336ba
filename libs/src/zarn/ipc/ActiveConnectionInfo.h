#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/TimeVal.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/session_info.pb.h"

namespace zarn {

// Who opened a connection and over which bridge; on the wire an IncommingConnectionInfo.
struct ConnectionPeerDetails {
  std::string peerId;                           // field 1
  std::string tunnelId;                         // field 2
  std::string connectionId;                     // field 3
  int32_t bridgeKind = 0;                       // field 4.1: 1 through the cloud service, 2 direct
  std::string directPeerAddress;                // field 4.2.1
  connect::ConnectServerMesgPeerInfo peerInfo;  // field 4.3
};

// One active remote connection as the connect server, its clients and the control hubs see it.
// Copies and moves are plain.
struct ActiveConnectionInfo {
  // The authentication kind of a partner connection of presenter mode (the person at the host
  // let it in), which lives in the agent of its session.
  static constexpr uint32_t kPartnerConnection = 2;

  std::string connectionId;
  // The Windows session whose desktop the connection shows, when known.
  std::optional<uint32_t> captureSessionId;
  // The authenticated account's SID string, once the viewer logged on to an account.
  std::optional<std::string> userSid;
  // 1 local account, 2 interactive approval, 3 anonymous; 0 before authentication.
  uint32_t authType = 0;
  ConnectionPeerDetails peer;
  TimeVal time;
};

// The wire forms. A record becomes a message with every peer detail set (empty ones too), the
// time in milliseconds (sub-millisecond parts dropped) and the session id widened to 64 bits;
// a message becomes a record with a session id of 2^64-1 (or none) read as absent and the user
// only when field 3 is present.
rtcproto::ActiveConnectionInfo ActiveConnectionInfoToMesg(const ActiveConnectionInfo& info);
ActiveConnectionInfo ActiveConnectionInfoFromMesg(const rtcproto::ActiveConnectionInfo& message);
rtcproto::ActiveConnectionInfosMesg MakeActiveConnectionInfosMesg(
    const std::vector<ActiveConnectionInfo>& infos);
std::vector<ActiveConnectionInfo> ActiveConnectionInfosFromMesg(
    const rtcproto::ActiveConnectionInfosMesg& message);
rtcproto::IncommingConnectionInfo MakeIncommingConnectionInfo(const ConnectionPeerDetails& peer);

// Moves the strings, the bridge kind and the peer information of `source` into `target`.
void CopyConnectionPeerDetails(ConnectionPeerDetails& target, ConnectionPeerDetails&& source);

}  // namespace zarn
