/*
 * Converts between the host's own structs and the relay protobuf messages, and decides whether a
 * relayed peer signal may pass. BuildServerList and MakeConnectedSession fill outgoing messages
 * from host state, while ReadServerList flattens another host's list into records that share one
 * address vector and one version vector. The functions keep no state of their own; what carries
 * over between calls is the caller's PeerSignalAllowList, which AdmitPeerSignal both reads and
 * extends.
 */
#include "zarn/protocol/messages/RelayMessages.h"

#include <fmt/format.h>

#include <algorithm>

namespace zarn {

namespace {

using connect::ConnectZarnMesgServerInfo;
using connect::ConnectZarnMesgServerList;

void AddProperty(ConnectZarnMesgServerInfo& server, std::string key, std::string value) {
  auto* property = server.add_properties();
  property->set_key(std::move(key));
  property->set_value(std::move(value));
}

}  // namespace

ConnectZarnMesgServerList BuildServerList(const HostPresence& host) {
  ConnectZarnMesgServerList list;
  // Formatted once and captured by reference, so all entries carry the same text: {10, 0, 19045,
  // 1} gives "10.0.19045.1".
  const std::string osVersion = fmt::format("{}.{}.{}.{}", host.osVersion[0], host.osVersion[1],
                                            host.osVersion[2], host.osVersion[3]);
  auto addServer = [&](const char* protocolName) {
    auto* server = list.add_servers();
    server->set_protocol_name(protocolName);
    // Ascending key order.
    AddProperty(*server, "name", host.computerName);
    AddProperty(*server, "os", "win");
    AddProperty(*server, "os-ver", osVersion);
    // Comes last because "winuser" sorts after "os-ver"; an empty account leaves three properties
    // instead of four.
    if (!host.initialUserAccount.empty()) AddProperty(*server, "winuser", host.initialUserAccount);
  };
  if (host.rdpEnabled) addServer("rdp");
  if (host.vncEnabled) addServer("vnc");
  if (host.rtcEnabled) addServer("rtc");
  for (size_t i = 0; i < host.macAddresses.size() && i < kMaxPresenceMacAddresses; ++i) {
    list.add_mac_addresses(host.macAddresses[i]);
  }
  // Rtcv1 goes in whatever the flags, so a list built here never depends on the fallback for empty
  // versions in ReadServerList.
  list.add_rtc_versions(ConnectZarnMesgServerList::Rtcv1);
  if (host.rtcV2Enabled) list.add_rtc_versions(ConnectZarnMesgServerList::Rtcv2);
  list.set_capability_flag(true);
  return list;
}

// Numbers outside 1 to 3 give Unknown, including the 0 that a default ConnectedViewer carries.
connect::ConnectZarnMesgConnectedSession_SessionType SessionTypeForAuthKind(int authKind) {
  using connect::ConnectZarnMesgConnectedSession;
  switch (authKind) {
    case 1:
      return ConnectZarnMesgConnectedSession::UnattendedRemoteAuth;
    case 2:
      return ConnectZarnMesgConnectedSession::ScreenShare;
    case 3:
      return ConnectZarnMesgConnectedSession::Anonymous;
    default:
      return ConnectZarnMesgConnectedSession::Unknown;
  }
}

connect::ConnectZarnMesgConnectedSession MakeConnectedSession(const ConnectedViewer& viewer) {
  connect::ConnectZarnMesgConnectedSession session;
  session.set_connection_id(viewer.connectionId);
  session.set_session_type(SessionTypeForAuthKind(viewer.authKind));
  // Added before the switch so that a viewer of kind Other still yields one user entry, with no
  // field set.
  auto* user = session.add_users();
  switch (viewer.kind) {
    case ViewerConnectionKind::Cloud:
      user->set_email(viewer.email);
      user->set_ip_address(viewer.ipAddress);
      break;
    case ViewerConnectionKind::Direct:
      // An email held by a direct viewer's struct is not sent.
      user->set_ip_address(viewer.ipAddress);
      break;
    case ViewerConnectionKind::Other:
      break;
  }
  return session;
}

// A value without a returning case leaves the switch and reads "unknown". The views point at
// string literals, so they stay valid after the call.
std::string_view OsTypeText(ConnectZarnMesgServerInfo::OSType type) {
  switch (type) {
    case ConnectZarnMesgServerInfo::Windows:
      return "win";
    case ConnectZarnMesgServerInfo::Mac:
      return "mac";
    case ConnectZarnMesgServerInfo::Android:
      return "android";
    case ConnectZarnMesgServerInfo::iOS:
      return "ios";
    case ConnectZarnMesgServerInfo::UnknownOS:
      break;
  }
  return "unknown";
}

// Walks the whole field, without the limit of 16 that ReadServerList applies. It adds to
// `*badCount` and never resets it, so the caller chooses the start value; a null pointer turns
// counting off.
std::vector<std::string> ValidMacAddresses(
    const google::protobuf::RepeatedPtrField<std::string>& addresses, size_t* badCount) {
  std::vector<std::string> valid;
  for (const std::string& address : addresses) {
    if (address.size() == kMacAddressSize) {
      valid.push_back(address);
    } else if (badCount) {
      ++*badCount;
    }
  }
  return valid;
}

RemoteServerList ReadServerList(std::string_view senderId, const ConnectZarnMesgServerList& list) {
  RemoteServerList result;
  // A list relayed from any host of the account may hold far more than a host announces; the
  // rest is never read, and what is read is kept once for all the list's servers.
  auto macs = std::make_shared<std::vector<std::string>>();
  // The cap applies before the size check: a malformed address uses up one of the 16 places and no
  // later one fills it. Of 20 addresses with one bad among the first 16, 15 are kept.
  const int announced =
      std::min(list.mac_addresses_size(), static_cast<int>(kMaxPresenceMacAddresses));
  for (int i = 0; i < announced; ++i) {
    const std::string& address = list.mac_addresses(i);
    if (address.size() == kMacAddressSize) {
      macs->push_back(address);
    } else {
      ++result.badMacAddresses;
    }
  }
  auto versions = std::make_shared<RtcVersionList>();
  versions->reserve(static_cast<size_t>(list.rtc_versions_size()));
  for (int v : list.rtc_versions()) {
    versions->push_back(static_cast<ConnectZarnMesgServerList::RtcVersion>(v));
  }
  if (versions->empty()) versions->push_back(ConnectZarnMesgServerList::Rtcv1);

  result.records.reserve(static_cast<size_t>(list.servers_size()));
  for (const ConnectZarnMesgServerInfo& server : list.servers()) {
    RemoteServerRecord record;
    record.senderId = std::string(senderId);
    record.protocol = server.protocol_name();
    const auto& v = server.os_version();
    record.properties["winuser"] = server.windows_user();
    record.properties["name"] = server.computer_name();
    record.properties["os"] = std::string(OsTypeText(server.os_type()));
    record.properties["os-ver"] =
        fmt::format("{}.{}.{}.{}", v.major(), v.minor(), v.build(), v.revision());
    // Assignment overwrites, so a key sent twice ends with its last value, and keys beyond the
    // four above are simply added.
    for (const auto& property : server.properties()) {
      record.properties[property.key()] = property.value();
    }
    // Copies the pointer, not the vector, and the record sees the target as const, so one record
    // cannot alter what the others read.
    record.macAddresses = macs;
    record.rtcVersions = versions;
    record.capabilityFlag = list.capability_flag();
    result.records.push_back(std::move(record));
  }
  return result;
}

PeerSignalAdmission AdmitPeerSignal(std::string_view senderId,
                                    const connect::ConnectZarnMesgPeerSignal& signal,
                                    bool unauthorized, bool acceptUnauthorized,
                                    const std::set<std::string, std::less<>>& allowedCodes,
                                    PeerSignalAllowList& allowList) {
  if (!unauthorized) return PeerSignalAdmission::Admitted;
  // Tested ahead of the allow-list, so even a pair admitted earlier is refused while this flag is
  // false.
  if (!acceptUnauthorized) return PeerSignalAdmission::RefusedNotAccepted;
  std::pair<std::string, std::string> pair{std::string(senderId), signal.connection_id()};
  // A listed pair returns here as Admitted, not AdmittedByCode, even when it repeats its code.
  if (allowList.count(pair)) return PeerSignalAdmission::Admitted;
  const std::string& code = signal.pre_connect_auth_code();
  // The emptiness test keeps a signal without a code from matching an empty entry in
  // `allowedCodes`.
  if (!code.empty() && allowedCodes.count(code)) {
    allowList.insert(std::move(pair));
    return PeerSignalAdmission::AdmittedByCode;
  }
  return PeerSignalAdmission::RefusedUnauthorized;
}

}  // namespace zarn
