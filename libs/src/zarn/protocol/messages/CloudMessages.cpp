/*
 * Builds the protobuf messages a host reports to the cloud and evaluates some of those it
 * receives. The event builders all embed the description made by MakeIncomingConnection, so a
 * connection looks the same in its request, login and closing events. On the receiving side, small
 * checks decide whether a relayed message is usable, whether its sender has a profile and which
 * sessions a disconnect request selects. The functions keep no state; what they return depends
 * only on their arguments.
 */
#include "zarn/protocol/messages/CloudMessages.h"

#include <fmt/format.h>

namespace zarn {

namespace {
using connect::ConnectClientMesgEvent;
using Incoming = connect::ConnectClientMesgEvent_IncommingConnectionEvent;
}  // namespace

connect::ClientInfo MakeClientInfo(const std::optional<std::array<uint32_t, 4>>& fileVersion,
                                   const std::array<uint32_t, 3>& osVersion,
                                   const std::optional<std::string>& computerName, bool isServer) {
  connect::ClientInfo info;
  info.set_client_type(connect::ClientInfo::Connect);
  if (fileVersion) {
    const auto& v = *fileVersion;
    info.set_version(fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]));
  } else {
    // The version is written even when it could not be read, so a receiver always finds text in
    // this field.
    info.set_version("Unknown");
  }
  info.set_channel(connect::ClientInfo::Web);
  auto* os = info.mutable_os_info();
  os->set_platform(connect::OSInfo::Win);
  os->set_version(fmt::format("{}.{}.{}", osVersion[0], osVersion[1], osVersion[2]));
  // Setting an empty string still marks the field as present, which differs from leaving it out.
  os->set_version_text("");
  os->set_computer_name(computerName.value_or("unknown"));
  os->set_is_server(isServer);
  return info;
}

std::array<uint32_t, 3> OsVersionFromProductVersion(uint32_t mostSignificant,
                                                    uint32_t leastSignificant) {
  // Each half packs two 16-bit numbers. For example, 0x000A0000 and 0x4A650000 give 10, 0 and
  // 19045; the low word of the second half is dropped.
  return {mostSignificant >> 16, mostSignificant & 0xffffu, leastSignificant >> 16};
}

std::string EventIdText(uint32_t randomBytes) { return fmt::format("{:08x}", randomBytes); }

Incoming MakeIncomingConnection(const ConnectionEventSource& source) {
  Incoming connection;
  // The three ids are set without a test for content, so an empty tunnel id is still present in
  // the message.
  connection.set_connection_id(source.connectionId);
  connection.set_tunnel_id(source.tunnelId);
  connection.set_peer_id(source.peerId);
  switch (source.kind) {
    case ViewerConnectionKind::Cloud:
      connection.set_connection_type(Incoming::Cloud);
      // The profile is copied, so clearing the avatar address afterwards leaves the caller's
      // object untouched. With a null profile, the mutable call below still creates an empty
      // peer_info.
      if (source.profile) *connection.mutable_peer_info() = *source.profile;
      // The picture's address stays out of the event log.
      connection.mutable_peer_info()->clear_avatar_url();
      break;
    case ViewerConnectionKind::Direct:
      connection.set_connection_type(Incoming::DirectIP);
      connection.mutable_direct_connection_info()->set_ip_address(source.directIpAddress);
      break;
    case ViewerConnectionKind::Other:
      break;
  }
  return connection;
}

ConnectClientMesgEvent MakeConnectionRequestEvent(const ConnectionEventSource& source) {
  ConnectClientMesgEvent event;
  *event.mutable_connection_request() = MakeIncomingConnection(source);
  return event;
}

ConnectClientMesgEvent MakeConnectionEstablishedEvent(const ConnectionEventSource& source) {
  ConnectClientMesgEvent event;
  *event.mutable_connection_established() = MakeIncomingConnection(source);
  return event;
}

ConnectClientMesgEvent MakeAuthSucceededEvent(const ConnectionEventSource& source,
                                              ConnectClientMesgEvent::AuthType authType,
                                              std::string_view localUser) {
  ConnectClientMesgEvent event;
  auto* succeeded = event.mutable_auth_succeeded();
  succeeded->set_connection_id(source.connectionId);
  succeeded->set_auth_type(authType);
  // The name passed for an anonymous login is ignored, and the field stays absent rather than
  // empty.
  if (authType != ConnectClientMesgEvent::Anonymous) {
    succeeded->set_local_user(std::string(localUser));
  }
  *succeeded->mutable_connection() = MakeIncomingConnection(source);
  return event;
}

ConnectClientMesgEvent MakeAuthFailedEvent(const ConnectionEventSource& source,
                                           ConnectClientMesgEvent::AuthType authType,
                                           std::string_view reason, std::string_view detail,
                                           std::string_view userName) {
  ConnectClientMesgEvent event;
  auto* failed = event.mutable_auth_failed();
  failed->set_connection_id(source.connectionId);
  failed->set_auth_type(authType);
  failed->set_reason(std::string(reason));
  // For other login types both texts are dropped even when the caller supplies them; the reason is
  // written in either case.
  if (authType == ConnectClientMesgEvent::LocalAuth) {
    if (!detail.empty()) failed->set_detail(std::string(detail));
    if (!userName.empty()) failed->set_user_name(std::string(userName));
  }
  *failed->mutable_connection() = MakeIncomingConnection(source);
  return event;
}

ConnectClientMesgEvent MakeConnectionClosedEvent(const ConnectionEventSource& source) {
  ConnectClientMesgEvent event;
  auto* closed = event.mutable_connection_closed();
  closed->set_connection_id(source.connectionId);
  closed->set_peer_id(source.peerId);
  *closed->mutable_connection() = MakeIncomingConnection(source);
  return event;
}

IncommingCheck CheckIncomming(const connect::ConnectServerMesgIncomming& message) {
  // The client id is tested first, so a message lacking both id and data reports NoClientId.
  if (message.client_id().empty()) return IncommingCheck::NoClientId;
  if (message.data().empty()) return IncommingCheck::NoData;
  return IncommingCheck::Ok;
}

const connect::ConnectServerMesgPeerInfo* IncommingProfile(
    const connect::ConnectServerMesgIncomming& message) {
  if (!message.has_peer_info() || message.peer_info().email().empty()) return nullptr;
  // Points into the message, so the result is valid only while the message exists and its
  // peer_info is left unchanged.
  return &message.peer_info();
}

std::vector<size_t> SessionsToForceClose(
    const connect::ConnectServerMesgForceSessionDisconnect& message,
    std::span<const ActiveSessionRef> sessions) {
  std::vector<size_t> chosen;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const ActiveSessionRef& s = sessions[i];
    // An unset connection_id reads as an empty string, so presence is tested first; otherwise a
    // request naming no connection would match a session with an empty id.
    const bool byId = message.has_connection_id() && s.connectionId == message.connection_id();
    // The session's own e-mail must be non-empty too, or a request carrying an empty e-mail would
    // select every session without a profile.
    const bool byEmail = message.has_email() && !s.email.empty() && s.email == message.email();
    // One push for the combined condition keeps each index single and ascending, even when a
    // session matches by both id and e-mail.
    if (message.all_sessions() || byId || byEmail) chosen.push_back(i);
  }
  return chosen;
}

}  // namespace zarn
