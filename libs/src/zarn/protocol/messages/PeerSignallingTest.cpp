/*
 * Tests the signalling helpers: the LAN hello and signal rules, the optional fields of built
 * messages, the recognition of offers and the order in which an existing connection handles a
 * message's parts. The LAN tests feed sequences of messages through one connection state, because
 * the outcome of a message depends on those before it. The order test drives a container visitor
 * with the shared order constant and records which handler runs when.
 */
#include "zarn/protocol/messages/PeerSignalling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/protocol/messages/ContainerVisitor.h"

namespace zarn {
namespace {

using connect::ConnectLocalClientMesg;
using connect::PeerConnectionMesg;

// Builds a LAN message holding just the requested parts. A null id leaves that signal out, while
// hello and ping are made present by the mutable accessor alone, without any content.
ConnectLocalClientMesg Lan(bool hello, const char* signal, const char* after, bool ping = false) {
  ConnectLocalClientMesg m;
  if (hello) m.mutable_client_hello();
  if (signal) m.mutable_peer_signal()->set_connection_id(signal);
  if (after) m.mutable_peer_signal_after_hello()->set_connection_id(after);
  if (ping) m.mutable_ping();
  return m;
}

TEST(PeerSignallingTest, LanClientMessagesBeforeAndAfterHello) {
  struct Step {
    ConnectLocalClientMesg message;
    bool answerHello;
    const char* delivered;  // connection id of the delivered signal, or null
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each case is a sequence of messages with the expected reaction to each. The fourth case ends
  // with a second hello, which must be answered like the first.
  const Case cases[] = {
      {"hello with plain signal delivers nothing", {{Lan(true, "a", nullptr), true, nullptr}}},
      {"after-hello signal wins", {{Lan(false, "a", "b"), false, "b"}}},
      {"no hello: every plain signal delivered",
       {{Lan(false, "a", nullptr), false, "a"}, {Lan(false, "a", nullptr), false, "a"}}},
      {"after a hello plain signals stop",
       {{Lan(true, nullptr, nullptr), true, nullptr},
        {Lan(false, "a", nullptr), false, nullptr},
        {Lan(false, nullptr, "c"), false, "c"},
        {Lan(true, nullptr, nullptr), true, nullptr}}},
      {"ping only changes nothing", {{Lan(false, nullptr, nullptr, true), false, nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case but shared by its steps, so a hello in one step affects the next ones
    // and never another case.
    LanConnectionState state;
    for (const Step& step : c.steps) {
      LanClientMesgAction action = HandleLanClientMesg(state, step.message);
      EXPECT_EQ(action.answerHello, step.answerHello);
      if (step.delivered) {
        // ASSERT rather than EXPECT, since the next line dereferences the pointer.
        ASSERT_NE(action.signal, nullptr);
        EXPECT_EQ(action.signal->connection_id(), step.delivered);
      } else {
        EXPECT_EQ(action.signal, nullptr);
      }
    }
  }
}

TEST(PeerSignallingTest, FirstLanSignalNamesTheConnectionAndLatestHelloIsKept) {
  LanConnectionState state;
  // Both signals are plain ones without a hello, so both are delivered, but just the first may
  // name the connection.
  HandleLanClientMesg(state, Lan(false, "first", nullptr));
  HandleLanClientMesg(state, Lan(false, "second", nullptr));
  EXPECT_EQ(state.connectionId, "first");
  EXPECT_EQ(state.peerId, "Unknown");

  // A newer viewer's hello keeps its extra fields in the stored copy.
  ConnectLocalClientMesg hello;
  // The length is given explicitly so that the string takes exactly four bytes. The last two are
  // the hello's own content, which the stored copy must give back below.
  ASSERT_TRUE(hello.ParseFromString(std::string("\x1a\x02\x08\x01", 4)));
  EXPECT_TRUE(HandleLanClientMesg(state, hello).answerHello);
  EXPECT_TRUE(state.helloReceived);
  EXPECT_EQ(state.lastHello.SerializeAsString(), std::string("\x08\x01", 2));

  auto answer = MakeLanServerHello(true);
  EXPECT_TRUE(answer.server_hello().has_hello_flag() && answer.server_hello().hello_flag());
  EXPECT_TRUE(answer.server_hello().server_flag());
  // A false server flag must still be written, not left out.
  EXPECT_TRUE(MakeLanServerHello(false).server_hello().has_server_flag());
}

TEST(PeerSignallingTest, PeerSignalWritesPreConnectCodeOnlyWhenSet) {
  auto without = MakePeerSignal("c1", "data", "");
  // Checks presence rather than value, because an unset string field also reads as empty.
  EXPECT_FALSE(without.has_pre_connect_auth_code());
  EXPECT_EQ(without.connection_id(), "c1");
  auto with = MakePeerSignal("c1", "data", "1234");
  EXPECT_EQ(with.pre_connect_auth_code(), "1234");
}

TEST(PeerSignallingTest, OffersAndUnknownConnections) {
  PeerConnectionMesg offerV1 = MakeSdpMesg("offer", "v=0", RtcStack::V1);
  // V1 is expressed by the absence of rtcv2, and the next check shows that absence being read back
  // as V1.
  EXPECT_FALSE(offerV1.sdp().has_rtcv2());
  EXPECT_EQ(OfferedStack(offerV1), RtcStack::V1);
  EXPECT_EQ(OfferedStack(MakeSdpMesg("offer", "v=0", RtcStack::V2)), RtcStack::V2);
  PeerConnectionMesg answer = MakeSdpMesg("answer", "v=0", RtcStack::V1);
  EXPECT_EQ(OfferedStack(answer), std::nullopt);

  PeerConnectionMesg close;
  // Makes the close message present without a reason, so the reason read below is the field's
  // default.
  close.mutable_close();
  EXPECT_EQ(close.close().reason(), connect::PeerConnectionCloseMesg::NoError);

  // The same offer opens a connection or is dropped depending on the acceptOffers argument alone,
  // whereas an answer is dropped even while offers are accepted.
  EXPECT_EQ(ClassifyForUnknownConnection(offerV1, true), UnknownConnectionAction::OpenConnection);
  EXPECT_EQ(ClassifyForUnknownConnection(offerV1, false), UnknownConnectionAction::Drop);
  EXPECT_EQ(ClassifyForUnknownConnection(answer, true), UnknownConnectionAction::Drop);
  EXPECT_EQ(ClassifyForUnknownConnection(close, true), UnknownConnectionAction::IgnoreClose);
}

TEST(PeerSignallingTest, ConnectionHandlesDescriptionThenCloseThenCandidate) {
  using M = PeerConnectionMesg;
  std::vector<std::string> seen;
  // The handlers are registered as ice, close, sdp and the message is filled in that order too, so
  // the expected sdp, close, ice can come only from the order constant.
  auto visitor = MakeContainerVisitor<M, kPeerConnectionMesgHandlingOrder>(
      OnKind<M::kIceCandidateFieldNumber, &M::has_ice_candidate, &M::ice_candidate>(
          [&](const connect::PeerConnectionIceCandidateMesg&) { seen.push_back("ice"); }),
      OnKind<M::kCloseFieldNumber, &M::has_close, &M::close>(
          [&](const connect::PeerConnectionCloseMesg&) { seen.push_back("close"); }),
      OnKind<M::kSdpFieldNumber, &M::has_sdp, &M::sdp>(
          [&](const connect::PeerConnectionSdpMesg&) { seen.push_back("sdp"); }));
  M message;
  message.mutable_ice_candidate();
  message.mutable_close();
  message.mutable_sdp();
  visitor.Visit(message);
  EXPECT_EQ(seen, (std::vector<std::string>{"sdp", "close", "ice"}));
}

}  // namespace
}  // namespace zarn
