#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/RelayMessages.h"
#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/messages/cloud_server.pb.h"

namespace zarn {

// ---- Host to cloud ----

// The program description of the sign-on. `fileVersion` is the host program's version resource
// ("Unknown" without one); `osVersion` major, minor and build (all 0 when unreadable);
// `computerName` the NetBIOS name ("unknown" when unreadable).
connect::ClientInfo MakeClientInfo(const std::optional<std::array<uint32_t, 4>>& fileVersion,
                                   const std::array<uint32_t, 3>& osVersion,
                                   const std::optional<std::string>& computerName, bool isServer);

// The operating system's major, minor and build numbers from the two halves of a product version
// (most and least significant 32 bits): high and low word of the first, high word of the second.
std::array<uint32_t, 3> OsVersionFromProductVersion(uint32_t mostSignificant,
                                                    uint32_t leastSignificant);

// A connection event's event_id: four random bytes as eight lowercase hexadecimal digits.
std::string EventIdText(uint32_t randomBytes);

// The connection an event is about.
struct ConnectionEventSource {
  std::string connectionId;
  std::string tunnelId;
  std::string peerId;
  ViewerConnectionKind kind = ViewerConnectionKind::Other;
  const connect::ConnectServerMesgPeerInfo* profile = nullptr;  // cloud viewers
  std::string directIpAddress;                                  // direct viewers
};

// The embedded connection description: ids always; a cloud connection carries the viewer's
// profile without its avatar URL, a direct one its address; other kinds no connection_type.
connect::ConnectClientMesgEvent_IncommingConnectionEvent MakeIncomingConnection(
    const ConnectionEventSource& source);

// Events without their header (the reporter stamps it when it records them).
connect::ConnectClientMesgEvent MakeConnectionRequestEvent(const ConnectionEventSource& source);
connect::ConnectClientMesgEvent MakeConnectionEstablishedEvent(const ConnectionEventSource& source);
// local_user is left out for anonymous logins.
connect::ConnectClientMesgEvent MakeAuthSucceededEvent(
    const ConnectionEventSource& source, connect::ConnectClientMesgEvent_AuthType authType,
    std::string_view localUser);
// detail and user_name are written for local-account failures only, and only when not empty.
connect::ConnectClientMesgEvent MakeAuthFailedEvent(
    const ConnectionEventSource& source, connect::ConnectClientMesgEvent_AuthType authType,
    std::string_view reason, std::string_view detail, std::string_view userName);
connect::ConnectClientMesgEvent MakeConnectionClosedEvent(const ConnectionEventSource& source);

// ---- Cloud to host ----

// The host handles a ConnectServerMesg in this fixed order: incomming, presence, connected,
// close, then 5 to 18 ascending.
inline constexpr std::array<int, 17> kConnectServerMesgHandlingOrder{
    4, 1, 3, 2, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

enum class IncommingCheck {
  Ok,
  NoClientId,  // "Got a client message without a client id"
  NoData,      // "Empty data from client: {}"
};
IncommingCheck CheckIncomming(const connect::ConnectServerMesgIncomming& message);

// The profile to record for the sender, or null: only a profile with an e-mail is recorded.
const connect::ConnectServerMesgPeerInfo* IncommingProfile(
    const connect::ConnectServerMesgIncomming& message);

// The close reason with which the host closes sessions on the cloud's request.
inline constexpr int64_t kForcedDisconnectCloseReason = 10;

// An active session as a forced disconnect sees it.
struct ActiveSessionRef {
  std::string connectionId;
  std::string email;  // the viewer's profile e-mail; empty: no profile
};

// Indices of the sessions to close: all when all_sessions is true, else those whose connection
// id equals connection_id or whose profile e-mail equals email (each only when present).
std::vector<size_t> SessionsToForceClose(
    const connect::ConnectServerMesgForceSessionDisconnect& message,
    std::span<const ActiveSessionRef> sessions);

}  // namespace zarn
