#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "zarn/protocol/messages/relay.pb.h"

namespace zarn {

// ---- The host's presence ----

// The network cards a presence lists at most.
inline constexpr size_t kMaxPresenceMacAddresses = 16;
// Size of a hardware address in presence and Wake-on-LAN messages.
inline constexpr size_t kMacAddressSize = 6;

// What the host announces of itself.
struct HostPresence {
  bool rdpEnabled = false;
  bool vncEnabled = false;
  bool rtcEnabled = false;
  std::string computerName;
  std::array<int, 4> osVersion{};         // major, minor, build, revision
  std::string initialUserAccount;         // announced as "winuser" only when not empty
  std::vector<std::string> macAddresses;  // 6 raw bytes each
  bool rtcV2Enabled = false;
};

// The host's server list: one entry per enabled server in the order RDP, VNC, real-time server,
// each with protocol_name and the properties "name", "os", "os-ver" and "winuser" in ascending key
// order; at most 16 addresses; [Rtcv1] plus Rtcv2 when enabled; capability_flag true.
connect::ConnectZarnMesgServerList BuildServerList(const HostPresence& host);

// How a viewer of an active connection was admitted, as the host's authentication kinds number
// them (1 local account, 2 interactive approval, 3 anonymous).
connect::ConnectZarnMesgConnectedSession_SessionType SessionTypeForAuthKind(int authKind);

// How a viewer reached the host.
enum class ViewerConnectionKind { Other, Cloud, Direct };

struct ConnectedViewer {
  std::string connectionId;
  int authKind = 0;
  ViewerConnectionKind kind = ViewerConnectionKind::Other;
  std::string email;      // cloud profile, cloud viewers only
  std::string ipAddress;  // cloud profile for cloud viewers, the connection's for direct ones
};

// One announced session: session_type always written, exactly one user entry.
connect::ConnectZarnMesgConnectedSession MakeConnectedSession(const ConnectedViewer& viewer);

// ---- Another host's presence ----

// The "os" property text of an operating-system type.
std::string_view OsTypeText(connect::ConnectZarnMesgServerInfo_OSType type);

// The addresses that are exactly 6 bytes, in order; the others are counted in `badCount` (each
// is worth one "Bad mac address size!").
std::vector<std::string> ValidMacAddresses(
    const google::protobuf::RepeatedPtrField<std::string>& addresses, size_t* badCount);

using RtcVersionList = std::vector<connect::ConnectZarnMesgServerList_RtcVersion>;

// One server of another host, as the host keeps it. The addresses and versions belong to the
// sending host, not to one server: every record read from one list shares them (never null).
struct RemoteServerRecord {
  std::string senderId;
  std::string protocol;
  std::map<std::string, std::string> properties;
  std::shared_ptr<const std::vector<std::string>> macAddresses;
  std::shared_ptr<const RtcVersionList> rtcVersions;
  bool capabilityFlag = false;
};

struct RemoteServerList {
  std::vector<RemoteServerRecord> records;
  size_t badMacAddresses = 0;
};

// Turns another host's server list into one record per server: "winuser", "name", "os" and
// "os-ver" always set from the older fields, then the properties in order replacing them; an empty
// rtc_versions reads as [Rtcv1]. Only the first 16 addresses are read, as many as a host
// announces; `badMacAddresses` counts the ones among them that are not 6 bytes.
RemoteServerList ReadServerList(std::string_view senderId,
                                const connect::ConnectZarnMesgServerList& list);

// ---- Admission of relayed peer signals ----

// The (sender identifier, connection identifier) pairs that a pre-connect code admitted.
using PeerSignalAllowList = std::set<std::pair<std::string, std::string>>;

enum class PeerSignalAdmission {
  Admitted,        // not marked unauthorised, or its pair is on the allow-list
  AdmittedByCode,  // its pre-connect code is allowed; the pair was added to the allow-list
  // Refused: "Got unauthorized message from peer: {}", then
  // "Dropping unauthorized message from peer: peer:{}, connId:{}".
  RefusedUnauthorized,
  // Refused: "Dropping message - server should not be sending these", then the same drop line.
  RefusedNotAccepted,
};

inline bool IsAdmitted(PeerSignalAdmission a) {
  return a == PeerSignalAdmission::Admitted || a == PeerSignalAdmission::AdmittedByCode;
}

// Decides whether a relayed peer signal is let through. `unauthorized` is the cloud service's
// mark, `acceptUnauthorized` whether the host signed on accepting such messages,
// `allowedCodes` the pre-connect codes the host currently allows.
PeerSignalAdmission AdmitPeerSignal(std::string_view senderId,
                                    const connect::ConnectZarnMesgPeerSignal& signal,
                                    bool unauthorized, bool acceptUnauthorized,
                                    const std::set<std::string, std::less<>>& allowedCodes,
                                    PeerSignalAllowList& allowList);

}  // namespace zarn
