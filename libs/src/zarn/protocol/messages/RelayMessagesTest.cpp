/*
 * Checks the relay message helpers in both directions: building the host's own list and sessions,
 * reading a list from another host, filtering hardware addresses and admitting peer signals.
 * Messages are mostly built in memory and passed straight to the helpers; the oversized list is
 * also serialised and parsed to fix its size in bytes. Several tests change one object step by
 * step, so their later expectations depend on the earlier statements.
 */
#include "zarn/protocol/messages/RelayMessages.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

using connect::ConnectZarnMesgConnectedSession;
using connect::ConnectZarnMesgServerInfo;
using connect::ConnectZarnMesgServerList;

// Repeats one letter, so each address is recognisable by its number: Mac(0) is "aaaaaa", and
// Mac(1, 5) is "bbbbb", one byte too short to be accepted.
std::string Mac(int n, size_t size = kMacAddressSize) { return std::string(size, char('a' + n)); }

TEST(RelayMessagesTest, ServerListOfTheHost) {
  HostPresence host;
  host.rtcEnabled = true;
  host.computerName = "PC";
  host.osVersion = {10, 0, 19045, 1};
  // Four more than the limit of 16, so the last address announced must be Mac(15), six times 'p'.
  for (int i = 0; i < 20; ++i) host.macAddresses.push_back(Mac(i));

  ConnectZarnMesgServerList list = BuildServerList(host);
  ASSERT_EQ(list.servers_size(), 1);
  const auto& server = list.servers(0);
  EXPECT_EQ(server.protocol_name(), "rtc");
  // BuildServerList identifies a server by its name and leaves the separate protocol field unset.
  EXPECT_FALSE(server.has_protocol());
  ASSERT_EQ(server.properties_size(), 3);  // no "winuser" without an initial user
  EXPECT_EQ(server.properties(0).key(), "name");
  EXPECT_EQ(server.properties(0).value(), "PC");
  EXPECT_EQ(server.properties(1).value(), "win");
  EXPECT_EQ(server.properties(2).key(), "os-ver");
  EXPECT_EQ(server.properties(2).value(), "10.0.19045.1");
  EXPECT_EQ(list.mac_addresses_size(), 16);
  EXPECT_EQ(list.mac_addresses(15), Mac(15));
  ASSERT_EQ(list.rtc_versions_size(), 1);
  EXPECT_EQ(list.rtc_versions(0), ConnectZarnMesgServerList::Rtcv1);
  EXPECT_TRUE(list.capability_flag());

  // rtcEnabled is still true from the first half, so all three servers appear and the real-time
  // one moves from index 0 to index 2. Its "winuser" is at index 3, behind "name", "os" and
  // "os-ver".
  host.rdpEnabled = host.vncEnabled = host.rtcV2Enabled = true;
  host.initialUserAccount = "alice";
  list = BuildServerList(host);
  ASSERT_EQ(list.servers_size(), 3);
  EXPECT_EQ(list.servers(0).protocol_name(), "rdp");
  EXPECT_EQ(list.servers(1).protocol_name(), "vnc");
  EXPECT_EQ(list.servers(2).properties(3).key(), "winuser");
  EXPECT_EQ(list.rtc_versions_size(), 2);
}

TEST(RelayMessagesTest, ConnectedSessions) {
  struct Case {
    int authKind;
    ConnectZarnMesgConnectedSession::SessionType type;
  };
  // Besides the three known kinds, 0 and 7 probe both sides of the range and must give Unknown.
  for (const Case& c : {Case{1, ConnectZarnMesgConnectedSession::UnattendedRemoteAuth},
                        Case{2, ConnectZarnMesgConnectedSession::ScreenShare},
                        Case{3, ConnectZarnMesgConnectedSession::Anonymous},
                        Case{0, ConnectZarnMesgConnectedSession::Unknown},
                        Case{7, ConnectZarnMesgConnectedSession::Unknown}}) {
    EXPECT_EQ(SessionTypeForAuthKind(c.authKind), c.type) << c.authKind;
  }

  ConnectedViewer viewer{"c1", 0, ViewerConnectionKind::Cloud, "a@b.c", "1.2.3.4"};
  auto cloud = MakeConnectedSession(viewer);
  EXPECT_TRUE(cloud.has_session_type());  // written even when Unknown
  ASSERT_EQ(cloud.users_size(), 1);
  EXPECT_EQ(cloud.users(0).email(), "a@b.c");
  // The email stays in the struct when the kind changes, which shows that the kind, not the
  // presence of data, decides what is written.
  viewer.kind = ViewerConnectionKind::Direct;
  auto direct = MakeConnectedSession(viewer);
  EXPECT_FALSE(direct.users(0).has_email());
  EXPECT_EQ(direct.users(0).ip_address(), "1.2.3.4");
  viewer.kind = ViewerConnectionKind::Other;
  auto other = MakeConnectedSession(viewer);
  ASSERT_EQ(other.users_size(), 1);
  // A serialised size of zero proves that the entry exists but carries no field at all.
  EXPECT_EQ(other.users(0).ByteSizeLong(), 0u);
}

TEST(RelayMessagesTest, ReadingAnotherHostsServerList) {
  ConnectZarnMesgServerList list;
  // The first server uses just the older fields and the second just properties, so each source of
  // a record's values is seen on its own.
  auto* old = list.add_servers();
  old->set_protocol_name("vnc");
  old->set_computer_name("mac-mini");
  old->set_os_type(ConnectZarnMesgServerInfo::Mac);
  auto* v = old->mutable_os_version();
  v->set_major(14);
  v->set_minor(2);
  auto* bare = list.add_servers();
  bare->set_protocol_name("rtc");
  auto* p = bare->add_properties();
  p->set_key("os");
  p->set_value("win");
  p = bare->add_properties();
  p->set_key("extra");
  p->set_value("1");
  list.add_mac_addresses(Mac(0));
  list.add_mac_addresses(Mac(1, 5));

  RemoteServerList read = ReadServerList("peer", list);
  EXPECT_EQ(read.badMacAddresses, 1u);
  ASSERT_EQ(read.records.size(), 2u);
  const auto& first = read.records[0];
  EXPECT_EQ(first.senderId, "peer");
  EXPECT_EQ(first.protocol, "vnc");
  EXPECT_EQ(first.properties.at("name"), "mac-mini");
  EXPECT_EQ(first.properties.at("os"), "mac");
  EXPECT_EQ(first.properties.at("os-ver"), "14.2.0.0");
  EXPECT_EQ(first.properties.at("winuser"), "");
  EXPECT_EQ(*first.macAddresses, std::vector<std::string>{Mac(0)});
  // The list names no versions, so this is the fallback value.
  EXPECT_EQ(*first.rtcVersions, std::vector{ConnectZarnMesgServerList::Rtcv1});
  EXPECT_FALSE(first.capabilityFlag);
  const auto& second = read.records[1];
  EXPECT_EQ(second.properties.at("os"), "win");  // the property replaces the older field
  EXPECT_EQ(second.properties.at("os-ver"), "0.0.0.0");
  EXPECT_EQ(second.properties.at("extra"), "1");
  EXPECT_EQ(OsTypeText(ConnectZarnMesgServerInfo::UnknownOS), "unknown");
  EXPECT_EQ(OsTypeText(ConnectZarnMesgServerInfo::iOS), "ios");
}

// A presence relayed by the cloud comes from any host of the account, and its size is the
// sender's choice: 2,000 servers and 2,000 addresses fit in 20,000 bytes.
TEST(RelayMessagesTest, OversizedServerListIsReadOnceAndBounded) {
  ConnectZarnMesgServerList list;
  list.add_servers()->set_protocol_name("rtc");
  for (int i = 1; i < 2000; ++i) list.add_servers();
  // The short address sits at index 3, inside the 16 that are read, so it is counted and leaves a
  // gap that shifts the later ones.
  for (int i = 0; i < 1999; ++i) list.add_mac_addresses(i == 3 ? Mac(3, 5) : Mac(i % 26));
  list.add_rtc_versions(ConnectZarnMesgServerList::Rtcv2);
  list.set_capability_flag(true);
  const std::string bytes = list.SerializeAsString();
  // The sum is 7 bytes for the named server, 1,999 × 2 for the empty ones, 1,998 × 8 + 7 for the
  // addresses and 2 each for the version and the flag: 7 + 3,998 + 15,991 + 4 = 20,000.
  ASSERT_EQ(bytes.size(), 20000u);
  ConnectZarnMesgServerList received;
  ASSERT_TRUE(received.ParseFromString(bytes));

  const RemoteServerList read = ReadServerList("peer", received);
  ASSERT_EQ(read.records.size(), 2000u);
  EXPECT_EQ(read.badMacAddresses, 1u);  // among the 16 read; the rest is not looked at
  const auto& first = read.records.front();
  ASSERT_TRUE(first.macAddresses);
  EXPECT_EQ(first.macAddresses->size(), kMaxPresenceMacAddresses - 1);
  // With index 3 dropped, Mac(4) takes its place and 15 addresses remain.
  EXPECT_EQ(first.macAddresses->at(3), Mac(4));
  for (const RemoteServerRecord& record : read.records) {
    // Comparing shared pointers tests identity, so equal copies held by separate records would
    // fail here.
    EXPECT_EQ(record.macAddresses, first.macAddresses);  // one list, shared
    EXPECT_EQ(record.rtcVersions, first.rtcVersions);
    EXPECT_TRUE(record.capabilityFlag);
  }
  EXPECT_EQ(*first.rtcVersions, std::vector{ConnectZarnMesgServerList::Rtcv2});
}

TEST(RelayMessagesTest, WakeOnLanSkipsBadAddresses) {
  connect::ConnectZarnMesgSendWOL wol;
  wol.add_mac_addresses(Mac(0));
  wol.add_mac_addresses(Mac(1, 5));
  wol.add_mac_addresses(Mac(2));
  // Must start at zero because ValidMacAddresses adds to the count it is given.
  size_t bad = 0;
  EXPECT_EQ(ValidMacAddresses(wol.mac_addresses(), &bad), (std::vector{Mac(0), Mac(2)}));
  EXPECT_EQ(bad, 1u);
}

TEST(RelayMessagesTest, AdmissionOfRelayedPeerSignals) {
  const std::set<std::string, std::less<>> codes{"1234"};
  auto signal = [](const char* connection, const char* code) {
    connect::ConnectZarnMesgPeerSignal s;
    s.set_connection_id(connection);
    if (code) s.set_pre_connect_auth_code(code);
    return s;
  };
  // Shared by all the calls below, so their order matters: the refusals must run while it is
  // empty, and the last three rely on the pair ("v", "c") that the valid code adds.
  PeerSignalAllowList allow;
  using A = PeerSignalAdmission;
  // Not marked: admitted whatever the flags.
  EXPECT_EQ(AdmitPeerSignal("v", signal("c", nullptr), false, false, codes, allow), A::Admitted);
  // Marked while the host does not accept such messages.
  EXPECT_EQ(AdmitPeerSignal("v", signal("c", "1234"), true, false, codes, allow),
            A::RefusedNotAccepted);
  // Marked, no or a wrong code.
  EXPECT_EQ(AdmitPeerSignal("v", signal("c", nullptr), true, true, codes, allow),
            A::RefusedUnauthorized);
  EXPECT_EQ(AdmitPeerSignal("v", signal("c", "9999"), true, true, codes, allow),
            A::RefusedUnauthorized);
  // None of the refusals, not even the one with a valid code, may leave a pair behind.
  EXPECT_TRUE(allow.empty());
  // A valid code admits and remembers the pair; later signals of the pair need no code.
  EXPECT_EQ(AdmitPeerSignal("v", signal("c", "1234"), true, true, codes, allow), A::AdmittedByCode);
  EXPECT_EQ(AdmitPeerSignal("v", signal("c", nullptr), true, true, codes, allow), A::Admitted);
  // The pair, not the sender alone, is admitted.
  EXPECT_EQ(AdmitPeerSignal("v", signal("d", nullptr), true, true, codes, allow),
            A::RefusedUnauthorized);
  // Same connection identifier but another sender, the counterpart of the check above.
  EXPECT_EQ(AdmitPeerSignal("w", signal("c", nullptr), true, true, codes, allow),
            A::RefusedUnauthorized);
}

}  // namespace
}  // namespace zarn
