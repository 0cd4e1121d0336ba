/*
 * Checks that a visitor built from per-kind handlers calls the handler of each kind present in a
 * protobuf container, in a set order, and returns how many it called. LanVisitor supplies a
 * visitor with the default ascending order, while the last test passes an explicit order as a
 * template argument. The handlers append to a record that the tests compare, so both the choice of
 * handlers and their sequence are verified.
 */
#include "zarn/protocol/messages/ContainerVisitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/protocol/messages/CloudMessages.h"
#include "zarn/protocol/messages/lan.pb.h"

namespace zarn {
namespace {

using connect::ConnectLocalClientMesg;
using connect::ConnectServerMesg;
using connect::ConnectZarnMesgPeerSignal;
using Seen = std::vector<std::string>;

// Handlers for three kinds of the LAN container, named out of field order.
auto LanVisitor() {
  using M = ConnectLocalClientMesg;
  return MakeContainerVisitor<M>(
      OnKind<M::kPeerSignalAfterHelloFieldNumber, &M::has_peer_signal_after_hello,
             &M::peer_signal_after_hello>([](const ConnectZarnMesgPeerSignal& s, Seen& seen) {
        // The prefix tells the two peer-signal handlers apart: both take the same message type, so
        // swapped getters would still compile.
        seen.push_back("after:" + s.connection_id());
      }),
      OnKind<M::kPeerSignalFieldNumber, &M::has_peer_signal, &M::peer_signal>(
          [](const ConnectZarnMesgPeerSignal& s, Seen& seen) {
            seen.push_back("signal:" + s.connection_id());
          }),
      OnKind<M::kClientHelloFieldNumber, &M::has_client_hello, &M::client_hello>(
          [](const connect::ConnectLocalClientHelloMesg&, Seen& seen) {
            seen.push_back("hello");
          }));
}

TEST(ContainerVisitorTest, HandlesEveryPresentKindInAscendingFieldOrder) {
  auto visitor = LanVisitor();
  EXPECT_EQ(visitor.HandlingOrder(), (std::array{1, 3, 4}));

  ConnectLocalClientMesg message;
  // The parts are set in another order than the expected one, so the result can only come from the
  // visitor's own order.
  message.mutable_peer_signal_after_hello()->set_connection_id("b");
  message.mutable_peer_signal()->set_connection_id("a");
  message.mutable_client_hello();
  message.mutable_ping();  // no handler: skipped
  Seen seen;
  EXPECT_EQ(visitor.Visit(message, seen), 3u);
  EXPECT_EQ(seen, (Seen{"signal:a", "hello", "after:b"}));

  // Only present kinds are handled.
  message.clear_client_hello();
  seen.clear();
  EXPECT_EQ(visitor.Visit(message, seen), 2u);
  EXPECT_EQ(seen, (Seen{"signal:a", "after:b"}));
}

TEST(ContainerVisitorTest, EmptyOrUnknownOnlyContainerHandlesNothing) {
  auto visitor = LanVisitor();
  Seen seen;
  EXPECT_EQ(visitor.Visit(ConnectLocalClientMesg(), seen), 0u);

  // A kind added by a newer peer (field 9) lands in the unknown fields.
  ConnectLocalClientMesg newer;
  // 0x4a is 9 * 8 + 2, the tag of field 9 with a length-delimited value, and 0x00 is its length.
  // The size 2 must be given, since a plain C string would end at the zero byte.
  ASSERT_TRUE(newer.ParseFromString(std::string("\x4a\x00", 2)));
  EXPECT_EQ(visitor.Visit(newer, seen), 0u);
  EXPECT_TRUE(seen.empty());
}

TEST(ContainerVisitorTest, FixedHandlingOrder) {
  using M = ConnectServerMesg;
  // The handlers capture this vector by reference, so it has to outlive the visitor. Visit
  // therefore takes no extra argument here.
  std::vector<int> seen;
  auto visitor = MakeContainerVisitor<M, kConnectServerMesgHandlingOrder>(
      OnKind<M::kPingFieldNumber, &M::has_ping, &M::ping>(
          [&](const connect::ConnectServerMesgPing&) { seen.push_back(5); }),
      OnKind<M::kPresenceFieldNumber, &M::has_presence, &M::presence>(
          [&](const connect::ConnectServerMesgPresence&) { seen.push_back(1); }),
      OnKind<M::kCloseFieldNumber, &M::has_close, &M::close>(
          [&](const connect::ConnectServerMesgClose&) { seen.push_back(2); }),
      OnKind<M::kIncommingFieldNumber, &M::has_incomming, &M::incomming>(
          [&](const connect::ConnectServerMesgIncomming&) { seen.push_back(4); }));
  // The order is a compile-time constant; 4 ahead of 1 shows that it is not simply ascending.
  static_assert(decltype(visitor)::HandlingOrder() == std::array{4, 1, 2, 5});

  M message;
  message.mutable_ping();
  message.mutable_close();
  message.mutable_presence();
  message.mutable_incomming();
  EXPECT_EQ(visitor.Visit(message), 4u);
  EXPECT_EQ(seen, (std::vector<int>{4, 1, 2, 5}));
}

}  // namespace
}  // namespace zarn
