#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn/base/Uuid.h"
#include "zarn/protocol/rtc/proxy/testing/SessionsServerFixture.h"

namespace zarn {
namespace {

using test::AnswerPayload;
using test::OfferPayload;
using ::testing::ElementsAre;

class RtcSessionsServerTest : public test::SessionsServerTest {};

// The close reasons a bridge sent its viewers, by connection, in order.
std::vector<std::pair<std::string, int>> ClosesSent(const test::FakeBridge& bridge) {
  std::vector<std::pair<std::string, int>> closes;
  for (const auto& message : bridge.sent) {
    for (const auto& signal : test::Undelimit<connect::PeerConnectionMesg>(message.data))
      if (signal.has_close()) closes.emplace_back(message.connectionId, signal.close().reason());
  }
  return closes;
}

TEST_F(RtcSessionsServerTest, AnOfferStartsASessionAndItsChild) {
  cloud_.Deliver("p1", "c1", OfferPayload(RtcStack::V2));
  lan_.Deliver("p2", "c2", OfferPayload(RtcStack::V1));

  EXPECT_TRUE(Logged("Launching new proxy server for connid: c1 (rtcv2)", Logger::Info));
  EXPECT_TRUE(Logged("Launching new proxy server for connid: c2 (rtcv1)", Logger::Info));
  ASSERT_EQ(launcher_.rtcLaunches.size(), 2u);
  const auto& arguments = launcher_.rtcLaunches[0].arguments;
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_EQ(arguments[0], "--rtcproxy");
  EXPECT_TRUE(IsUuidString(arguments[1]));
  EXPECT_EQ(arguments[1], server_->FindSession("c1")->EndpointName());
  EXPECT_EQ(launcher_.rtcLaunches[0].integrityLevel, IDesktopProxyLauncher::kKeepTokenIntegrity);
  EXPECT_TRUE(launcher_.rtcLaunches[0].user.user.empty());
  // The endpoint is private to the service's account.
  EXPECT_TRUE(ListenerOf("c1")->listening);
  EXPECT_FALSE(ListenerOf("c1")->world);

  ASSERT_EQ(created_.size(), 2u);
  EXPECT_EQ(created_[1].peerId, "p2");
  EXPECT_EQ(created_[1].connectionType, ConnectPeerBridge::BridgeInfo::kLan);
  EXPECT_EQ(created_[1].directIpAddress, "127.0.0.2");
  const auto infos = server_->GetActiveConnectionInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].connectionId, "c1");
  EXPECT_EQ(infos[1].peer.directPeerAddress, "127.0.0.2");
}

TEST_F(RtcSessionsServerTest, PayloadsAreRoutedByConnectionAndPeer) {
  cloud_.Deliver("p1", "c1", OfferPayload());
  // Not an offer, for a connection nobody holds.
  cloud_.Deliver("p1", "c9", AnswerPayload());
  EXPECT_TRUE(Logged("Dropping peer:p1 message for unknown connection: c9", Logger::Error));
  // Unreadable bytes are no offer either.
  cloud_.Deliver("p1", "c8", "\x05zz");
  EXPECT_TRUE(Logged("Could not parse peer message", Logger::Error));
  // Another viewer's answer, or offer, for a live session does not reach it.
  cloud_.Deliver("p2", "c1", AnswerPayload());
  EXPECT_TRUE(Logged("Dropping peer:p2 message for unknown connection: c1", Logger::Error));
  auto first = server_->FindSession("c1");
  lan_.Deliver("p2", "c1", OfferPayload());
  EXPECT_TRUE(
      Logged("Dropping offer from peer:p2 for connection c1 held by another peer", Logger::Error));
  EXPECT_EQ(server_->FindSession("c1"), first);
  EXPECT_EQ(server_->SessionCount(), 1u);
  // The refused viewer hears why at once, through its own bridge; the session's viewer hears
  // nothing of it.
  ASSERT_EQ(lan_.sent.size(), 1u);
  EXPECT_EQ(lan_.sent[0].peerId, "p2");
  EXPECT_THAT(ClosesSent(lan_), ElementsAre(std::pair<std::string, int>(
                                    "c1", connect::PeerConnectionCloseMesg::ServiceNotAvailable)));
  EXPECT_TRUE(cloud_.sent.empty());
  // The session's own viewer: a second offer goes to the session too.
  cloud_.Deliver("p1", "c1", AnswerPayload());
  cloud_.Deliver("p1", "c1", OfferPayload());
  EXPECT_EQ(launcher_.rtcLaunches.size(), 1u);

  auto pipe = ConnectChild("c1");
  const auto messages = pipe->Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[0].has_set_config());
  for (size_t i = 1; i < messages.size(); ++i) {
    ASSERT_TRUE(messages[i].has_incomming_connect());
    EXPECT_EQ(messages[i].incomming_connect().peer_id(), "p1");
  }
  EXPECT_EQ(messages[1].incomming_connect().data(), OfferPayload());
  EXPECT_EQ(messages[2].incomming_connect().data(), AnswerPayload());
}

TEST_F(RtcSessionsServerTest, ChildThatNeverConnectsIsRemovedAfterThirtySeconds) {
  cloud_.Deliver("p1", "c1", OfferPayload());
  runner_.AdvanceMs(29999);
  EXPECT_EQ(server_->SessionCount(), 1u);
  runner_.AdvanceMs(1);
  EXPECT_TRUE(Logged("Rtc session proxy client connect timeout", Logger::Error));
  EXPECT_EQ(server_->SessionCount(), 0u);
  EXPECT_THAT(ended_, ElementsAre("c1"));
  EXPECT_TRUE(Logged("Tearing down", Logger::Info));
  // The bridge went with it: a new offer of the same viewer starts a new session.
  cloud_.Deliver("p1", "c1", OfferPayload());
  EXPECT_EQ(server_->SessionCount(), 1u);
}

TEST_F(RtcSessionsServerTest, ChildThatConnectsInTimeStays) {
  cloud_.Deliver("p1", "c1", OfferPayload());
  runner_.AdvanceMs(29000);
  auto pipe = ConnectChild("c1");
  runner_.AdvanceMs(60000);
  EXPECT_EQ(server_->SessionCount(), 1u);
  EXPECT_FALSE(Logged("Rtc session proxy client connect timeout", Logger::Error));
  ASSERT_EQ(pipe->Messages().size(), 2u);

  // The child going away ends the session once.
  pipe->Close();
  runner_.RunUntilIdle();
  EXPECT_TRUE(Logged("Client disconnected", Logger::Info));
  EXPECT_THAT(ended_, ElementsAre("c1"));
  EXPECT_EQ(server_->SessionCount(), 0u);
}

TEST_F(RtcSessionsServerTest, FailedLaunchIsRemovedOnceWithoutTimeout) {
  launcher_.failLaunch = true;
  const int changedBefore = changed_;
  cloud_.Deliver("p1", "c1", OfferPayload());
  EXPECT_TRUE(Logged("Could not launch rtc session proxy client", Logger::Error));
  // Removal is posted, never run inside the caller.
  EXPECT_EQ(server_->SessionCount(), 1u);
  runner_.AdvanceMs(60000);
  EXPECT_EQ(server_->SessionCount(), 0u);
  EXPECT_THAT(ended_, ElementsAre("c1"));
  EXPECT_EQ(changed_, changedBefore + 1);
  EXPECT_FALSE(Logged("Rtc session proxy client connect timeout", Logger::Error));
}

// Offers start children before anyone is authenticated: one LAN address or cloud peer gets a
// few, everyone together a few more, and each refusal is one warning.
TEST_F(RtcSessionsServerTest, SessionProxiesAreBoundedPerOriginAndInAll) {
  auto refusals = [&](const std::string& prefix) {
    int count = 0;
    for (const auto& line : log_->Lines())
      count += line.level == Logger::Warn && line.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  };
  for (int i = 0; i < 100; ++i) lan_.Deliver("lan-1", "l" + std::to_string(i), OfferPayload());
  EXPECT_EQ(launcher_.rtcLaunches.size(), RtcSessionsServer::kMaxSessionsPerOrigin);
  EXPECT_EQ(refusals("Refusing proxy server for connid: l"), 92);
  // Each refused offer is answered with a close, and only those.
  const auto lanCloses = ClosesSent(lan_);
  ASSERT_EQ(lanCloses.size(), 92u);
  const std::pair<std::string, int> firstRefused(
      "l8", connect::PeerConnectionCloseMesg::ServiceNotAvailable);
  EXPECT_EQ(lanCloses.front(), firstRefused);
  EXPECT_EQ(lanCloses.back().first, "l99");
  EXPECT_TRUE(Logged("Refusing proxy server for connid: l8: 8 sessions live from lan 127.0.0.2",
                     Logger::Warn));

  for (int i = 0; i < 10; ++i) cloud_.Deliver("p1", "p1-" + std::to_string(i), OfferPayload());
  EXPECT_EQ(server_->SessionCount(), 16u);
  EXPECT_EQ(refusals("Refusing proxy server for connid: p1-"), 2);
  for (int peer = 2; peer <= 5; ++peer) {
    for (int i = 0; i < 8; ++i) {
      const std::string id = "p" + std::to_string(peer);
      cloud_.Deliver(id, id + "-" + std::to_string(i), OfferPayload());
    }
  }
  EXPECT_EQ(server_->SessionCount(), RtcSessionsServer::kMaxSessions);
  EXPECT_EQ(launcher_.rtcLaunches.size(), RtcSessionsServer::kMaxSessions);
  EXPECT_TRUE(Logged("Refusing proxy server for connid: p4-0: 32 sessions live", Logger::Warn));
  const std::pair<std::string, int> lastRefused(
      "p5-7", connect::PeerConnectionCloseMesg::ServiceNotAvailable);
  EXPECT_EQ(ClosesSent(cloud_).back(), lastRefused);

  // Sessions that end give their room back.
  runner_.AdvanceMs(30000);
  EXPECT_EQ(server_->SessionCount(), 0u);
  lan_.Deliver("lan-1", "again", OfferPayload());
  EXPECT_EQ(server_->SessionCount(), 1u);
}

// A viewer whose session process is gone hears of it at once, with the reason, and its LAN
// connection ends; one whose child closed the peer connection itself (which sends the viewer its
// close) gets nothing more.
TEST_F(RtcSessionsServerTest, TheViewerIsToldWhenItsSessionProcessIsGone) {
  using Close = connect::PeerConnectionCloseMesg;
  using Closes = std::vector<std::pair<std::string, int>>;
  // "t" never connects, "k" is killed, "n" closes its peer connection and exits, "s" lives on
  // until the service stops.
  for (const char* id : {"t", "k", "n", "s"}) lan_.Deliver("lan-1", id, OfferPayload());
  runner_.AdvanceMs(1000);
  auto killed = ConnectChild("k");
  auto closing = ConnectChild("n");
  auto living = ConnectChild("s");

  killed->Close();
  runner_.RunUntilIdle();
  EXPECT_EQ(lan_.Closes(), (Closes{{"k", Close::PeerWentDown}}));
  EXPECT_THAT(lan_.ended, ElementsAre("k"));
  EXPECT_TRUE(Logged("Closing the viewer's connection k: reason 8", Logger::Info));

  rtcproto::RtcProxyClientMesg message;
  message.mutable_peer_connection_closing()->set_close_reason(Close::NoError);
  FromChild(*closing, message);
  closing->Close();
  runner_.RunUntilIdle();
  EXPECT_THAT(ended_, ElementsAre("k", "n"));
  EXPECT_THAT(lan_.ended, ElementsAre("k"));

  runner_.AdvanceMs(29000);
  EXPECT_THAT(lan_.ended, ElementsAre("k", "t"));

  server_->EndViewerConnections();
  EXPECT_EQ(lan_.Closes(), (Closes{{"k", Close::PeerWentDown},
                                   {"t", Close::ServiceNotAvailable},
                                   {"s", Close::PeerWentDown}}));
  EXPECT_THAT(lan_.ended, ElementsAre("k", "t", "s"));

  // A child that could not be started: nothing serves the connection.
  launcher_.failLaunch = true;
  cloud_.Deliver("p1", "f", OfferPayload());
  runner_.RunUntilIdle();
  EXPECT_EQ(cloud_.Closes(), (Closes{{"f", Close::ServiceNotAvailable}}));
}

TEST_F(RtcSessionsServerTest, OperationsOnUnknownConnections) {
  server_->CloseConnection("nope", 3);
  EXPECT_TRUE(Logged("Could not find rtc proxy with connid: nope", Logger::Error));
  server_->SetInteractiveAuthResult("nope", ClientIdentity{}, 0, 0xFFFFFFFF);
  EXPECT_TRUE(Logged("Could not find session for connection id: nope", Logger::Error));
  EXPECT_FALSE(server_->SendControlPeerAndEvent("nope", rtcproto::ControlPeerAndEvent{}));
  EXPECT_EQ(server_->FindActiveConnectionInfo("nope"), nullptr);
}

TEST_F(RtcSessionsServerTest, DestroyingTheServerDropsAQueuedRemoval) {
  launcher_.failLaunch = true;
  cloud_.Deliver("p1", "c1", OfferPayload());
  server_.reset();
  // The posted removal finds nothing to touch.
  runner_.RunUntilIdle();
  EXPECT_TRUE(ended_.empty());
}

}  // namespace
}  // namespace zarn
