/*
 * Translates connection records to protobuf messages and back, singly and as lists. The list
 * functions call the single-record ones in order, so element i of a list matches element i of its
 * counterpart. Absent optionals stay unset on the wire, while peer details are written even when
 * empty.
 */
#include "zarn/ipc/ActiveConnectionInfo.h"

#include <utility>

#include "zarn/protocol/messages/SessionInfo.h"

namespace zarn {

rtcproto::IncommingConnectionInfo MakeIncommingConnectionInfo(const ConnectionPeerDetails& peer) {
  rtcproto::IncommingConnectionInfo message;
  message.set_peer_id(peer.peerId);
  message.set_tunnel_id(peer.tunnelId);
  message.set_connection_id(peer.connectionId);
  auto* bridge = message.mutable_bridge_info();
  bridge->set_type(peer.bridgeKind);
  // Calling a setter marks the field as present even for an empty string, and each mutable_ call
  // creates its submessage, so a reader finds the whole bridge structure.
  bridge->mutable_direct_ip_peer_info()->set_ip(peer.directPeerAddress);
  *bridge->mutable_peer_info() = peer.peerInfo;
  return message;
}

rtcproto::ActiveConnectionInfo ActiveConnectionInfoToMesg(const ActiveConnectionInfo& info) {
  rtcproto::ActiveConnectionInfo message;
  message.set_connection_id(info.connectionId);
  if (info.userSid) message.set_user_name(*info.userSid);
  if (info.captureSessionId) message.set_session_id(*info.captureSessionId);
  message.set_auth_type(info.authType);
  message.set_start_time_ms(info.time.ToMilliseconds());
  *message.mutable_incoming() = MakeIncommingConnectionInfo(info.peer);
  return message;
}

ActiveConnectionInfo ActiveConnectionInfoFromMesg(const rtcproto::ActiveConnectionInfo& message) {
  ActiveConnectionInfo info;
  info.connectionId = message.connection_id();
  if (message.has_user_name()) info.userSid = message.user_name();
  info.captureSessionId = ActiveConnectionSessionId(message);
  info.authType = message.auth_type();
  const uint64_t ms = message.start_time_ms();
  // Dividing before the cast keeps the largest uint64_t within int64_t, and the remainder is at
  // most 999, so the microseconds stay at or below 999000. For 1500 ms this gives 1 s and 500000
  // us.
  info.time = TimeVal(static_cast<int64_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000);
  // An unset submessage reads as its default instance, so a message without peer details gives
  // empty strings and bridge kind 0, not an error.
  const auto& incoming = message.incoming();
  info.peer.peerId = incoming.peer_id();
  info.peer.tunnelId = incoming.tunnel_id();
  info.peer.connectionId = incoming.connection_id();
  info.peer.bridgeKind = incoming.bridge_info().type();
  info.peer.directPeerAddress = incoming.bridge_info().direct_ip_peer_info().ip();
  info.peer.peerInfo = incoming.bridge_info().peer_info();
  return info;
}

rtcproto::ActiveConnectionInfosMesg MakeActiveConnectionInfosMesg(
    const std::vector<ActiveConnectionInfo>& infos) {
  rtcproto::ActiveConnectionInfosMesg message;
  for (const auto& info : infos) *message.add_connections() = ActiveConnectionInfoToMesg(info);
  return message;
}

std::vector<ActiveConnectionInfo> ActiveConnectionInfosFromMesg(
    const rtcproto::ActiveConnectionInfosMesg& message) {
  std::vector<ActiveConnectionInfo> infos;
  infos.reserve(message.connections_size());
  for (const auto& connection : message.connections())
    infos.push_back(ActiveConnectionInfoFromMesg(connection));
  return infos;
}

// Whatever `target` held is overwritten. Afterwards the strings of `source` are valid but
// unspecified, so assign them again before reading them.
void CopyConnectionPeerDetails(ConnectionPeerDetails& target, ConnectionPeerDetails&& source) {
  target.peerId = std::move(source.peerId);
  target.tunnelId = std::move(source.tunnelId);
  target.connectionId = std::move(source.connectionId);
  target.bridgeKind = source.bridgeKind;
  target.directPeerAddress = std::move(source.directPeerAddress);
  target.peerInfo = std::move(source.peerInfo);
}

}  // namespace zarn
