/*
 * Checks the conversions between connection records and messages by a round trip through a list,
 * by boundary values set directly on a message, and by moving peer details from one record to
 * another. Full() supplies a record with every optional set, and a default record covers the
 * opposite case.
 */
#include "zarn/ipc/ActiveConnectionInfo.h"

#include <gtest/gtest.h>

#include <limits>

namespace zarn {
namespace {

ActiveConnectionInfo Full() {
  ActiveConnectionInfo info;
  info.connectionId = "c1";
  info.captureSessionId = 3;
  info.userSid = "S-1-5-21-1-2-3-1001";
  info.authType = 2;
  info.peer.peerId = "peer";
  info.peer.tunnelId = "tunnel";
  info.peer.connectionId = "c1";
  info.peer.bridgeKind = 2;
  info.peer.directPeerAddress = "192.0.2.7";
  info.peer.peerInfo.set_email("viewer@zarn.test");
  info.peer.peerInfo.set_team_name("team");
  // The 456 microseconds beyond the whole millisecond are there to be lost: 1700000000 s and
  // 123456 us become 1700000000123 ms, which reads back as 123000 us.
  info.time = TimeVal(1700000000, 123456);
  return info;
}

TEST(ActiveConnectionInfoTest, RecordSurvivesTheWireToTheMillisecond) {
  const ActiveConnectionInfo info = Full();
  // The full record goes first and the empty one second, so the checks by index below also show
  // that the order is kept.
  const auto list = MakeActiveConnectionInfosMesg({info, ActiveConnectionInfo()});
  ASSERT_EQ(list.connections_size(), 2);
  EXPECT_EQ(list.connections(0).start_time_ms(), 1700000000123u);
  EXPECT_EQ(list.connections(0).session_id(), 3u);

  const auto back = ActiveConnectionInfosFromMesg(list);
  ASSERT_EQ(back.size(), 2u);
  const ActiveConnectionInfo& a = back[0];
  EXPECT_EQ(a.connectionId, "c1");
  EXPECT_EQ(a.captureSessionId, 3u);
  EXPECT_EQ(a.userSid, info.userSid);
  EXPECT_EQ(a.authType, 2u);
  EXPECT_EQ(a.time, TimeVal(1700000000, 123000));
  EXPECT_EQ(a.peer.peerId, "peer");
  EXPECT_EQ(a.peer.tunnelId, "tunnel");
  EXPECT_EQ(a.peer.connectionId, "c1");
  EXPECT_EQ(a.peer.bridgeKind, 2);
  EXPECT_EQ(a.peer.directPeerAddress, "192.0.2.7");
  EXPECT_EQ(a.peer.peerInfo.email(), "viewer@zarn.test");
  EXPECT_EQ(a.peer.peerInfo.team_name(), "team");

  // An empty record: no user and no session on the wire, but every peer detail is written.
  const auto& empty = list.connections(1);
  EXPECT_FALSE(empty.has_user_name());
  // has_session_id() tells an unset field from a session id of 0, which a plain read could not.
  EXPECT_FALSE(empty.has_session_id());
  EXPECT_TRUE(empty.incoming().has_peer_id() && empty.incoming().has_tunnel_id() &&
              empty.incoming().bridge_info().has_type() &&
              empty.incoming().bridge_info().direct_ip_peer_info().has_ip() &&
              empty.incoming().bridge_info().has_peer_info());
  EXPECT_FALSE(back[1].userSid);
  EXPECT_FALSE(back[1].captureSessionId);
}

TEST(ActiveConnectionInfoTest, WireEdgeValues) {
  rtcproto::ActiveConnectionInfo message;
  message.set_start_time_ms(1500);
  // The largest 64-bit value stands for no session; cut to 32 bits it would otherwise read as
  // session 4294967295.
  message.set_session_id(std::numeric_limits<uint64_t>::max());
  auto info = ActiveConnectionInfoFromMesg(message);
  EXPECT_EQ(info.time.seconds, 1);
  EXPECT_EQ(info.time.microseconds, 500000u);
  EXPECT_FALSE(info.captureSessionId);
  // Only the low 32 bits name a Windows session.
  message.set_session_id((uint64_t{1} << 32) + 5);
  EXPECT_EQ(ActiveConnectionInfoFromMesg(message).captureSessionId, 5u);
  // The largest time on the wire does not wrap.
  message.set_start_time_ms(std::numeric_limits<uint64_t>::max());
  info = ActiveConnectionInfoFromMesg(message);
  EXPECT_EQ(static_cast<uint64_t>(info.time.seconds), std::numeric_limits<uint64_t>::max() / 1000);
  // 2^64-1 is 18446744073709551615, whose last three digits are the 615 ms left over after the
  // division by 1000.
  EXPECT_EQ(info.time.microseconds, 615000u);
}

TEST(ActiveConnectionInfoTest, PeerDetailsMoveOver) {
  ConnectionPeerDetails target;
  // The old value shows that the move replaces what the target held.
  target.peerId = "old";
  ConnectionPeerDetails source = Full().peer;
  CopyConnectionPeerDetails(target, std::move(source));
  EXPECT_EQ(target.peerId, "peer");
  EXPECT_EQ(target.directPeerAddress, "192.0.2.7");
  EXPECT_EQ(target.bridgeKind, 2);
  EXPECT_EQ(target.peerInfo.email(), "viewer@zarn.test");
}

}  // namespace
}  // namespace zarn
