#include "cloud/CloudServer.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/Base64.h"
#include "cloud/FrameCodec.h"
#include "cloud/TestPki.h"
#include "viewer/CloudSignalling.h"
#include "viewer/ScriptedPeer.h"

namespace cloud::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Field;
using ::testing::IsEmpty;
using viewer::CloudSignalling;
using viewer::CloudSignallingOptions;
using zarn::connect::ConnectServerMesg;

constexpr auto kWait = 10s;

CloudSignallingOptions Client(const Endpoints& ep, int clientType,
                              std::vector<std::string> tokens = {}) {
  CloudSignallingOptions options;
  options.port = ep.cloudPort;
  options.clientType = clientType;
  options.tokens = std::move(tokens);
  return options;
}

auto Has(bool (ConnectServerMesg::*has)() const) {
  return [has](const ConnectServerMesg& m) { return (m.*has)(); };
}

class CloudServerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(server_.Violations(), IsEmpty()) << server_.Transcript(); }
  CloudServer server_{CloudOptions{}};
};

TEST_F(CloudServerTest, EnrolsADeviceAndRelaysBetweenItAndAViewer) {
  server_.AddAccount({"ann@zarn.test", "Ann", "Lee", "Blue"});
  const Endpoints ep = server_.Start();

  CloudSignalling device(Client(ep, 2));
  ASSERT_TRUE(device.Open()) << device.Error();
  ASSERT_TRUE(device.WaitFor([](const auto& all) { return all.size() >= 2; }, kWait));
  const auto first = device.Received();
  ASSERT_TRUE(first[0].has_connected());
  ASSERT_TRUE(first[1].has_update_tokens());
  ASSERT_EQ(first[1].update_tokens().tokens_size(), 1);
  const std::string deviceToken = first[1].update_tokens().tokens(0);
  TokenClaims claims;
  EXPECT_EQ(server_.Dir().Mint().Check(deviceToken, &claims), TokenCheck::Valid);
  EXPECT_EQ(claims.typ, "device");
  EXPECT_EQ(server_.DeviceToken(claims.sub), deviceToken);
  const DeviceId id = claims.sub;

  CloudSignalling viewer(Client(ep, 1, {server_.IssueAccountToken("ann@zarn.test")}));
  ASSERT_TRUE(viewer.Open()) << viewer.Error();
  ASSERT_TRUE(viewer.WaitForMessage(Has(&ConnectServerMesg::has_connected), kWait));
  viewer::ScriptedPeer peer;
  viewer.SendPeerSignal(id, "conn-1", peer.Offer(true));

  const auto incoming = device.WaitForMessage(Has(&ConnectServerMesg::has_incomming), kWait);
  ASSERT_TRUE(incoming) << server_.Transcript();
  const std::string viewerId = incoming->incomming().client_id();
  EXPECT_THAT(viewerId, ::testing::MatchesRegex("v-[0-9a-f]{12}"));
  EXPECT_TRUE(incoming->incomming().unauthorized());
  const auto& info = incoming->incomming().peer_info();
  EXPECT_EQ(info.email(), "ann@zarn.test");
  EXPECT_EQ(info.first_name(), "Ann");
  EXPECT_EQ(info.last_name(), "Lee");
  EXPECT_EQ(info.team_name(), "Blue");
  EXPECT_EQ(info.ip_address(), "127.0.0.1");
  EXPECT_EQ(info.avatar_url(), ep.webUrl + "/avatar/" + viewerId + ".png");
  zarn::connect::ConnectZarnMesg relayed;
  ASSERT_TRUE(relayed.ParseFromString(incoming->incomming().data()));
  EXPECT_EQ(relayed.peer_signal().connection_id(), "conn-1");

  // The device answers; the viewer gets it, and no profile travels with a device's message.
  zarn::connect::PeerConnectionMesg answer;
  answer.mutable_sdp()->set_type("answer");
  answer.mutable_sdp()->set_sdp("v=0\r\n");
  zarn::connect::ConnectZarnMesg reply;
  reply.mutable_peer_signal()->set_connection_id("conn-1");
  reply.mutable_peer_signal()->set_data(FrameCodec::Frame(answer));
  zarn::connect::ConnectClientMesg send;
  send.mutable_send()->set_client_id(viewerId);
  send.mutable_send()->set_data(reply.SerializeAsString());
  device.Send(send);
  const auto back = viewer.WaitForMessage(Has(&ConnectServerMesg::has_incomming), kWait);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->incomming().client_id(), id);
  EXPECT_FALSE(back->incomming().unauthorized());
  EXPECT_FALSE(back->incomming().has_peer_info());
  ASSERT_TRUE(relayed.ParseFromString(back->incomming().data()));
  EXPECT_TRUE(peer.Apply(relayed.peer_signal().data()));
  EXPECT_EQ(peer.Answers().size(), 1u);

  // Once the device holds a token of the viewer's account, the viewer is authorised, and the
  // two see each other's presence.
  zarn::connect::ConnectClientMesg update;
  update.mutable_update_tokens()->add_tokens(deviceToken);
  update.mutable_update_tokens()->add_tokens(server_.IssueAccountToken("ann@zarn.test"));
  device.Send(update);
  ASSERT_TRUE(server_.Rec().WaitForLine(id + ": tokens updated: 2", kWait));
  viewer.SendPeerSignal(id, "conn-2", peer.Offer(false));
  ASSERT_TRUE(device.WaitFor(
      [](const auto& all) {
        return std::count_if(all.begin(), all.end(),
                             [](const ConnectServerMesg& m) { return m.has_incomming(); }) == 2;
      },
      kWait));
  const auto all = device.Received();
  const auto second =
      std::find_if(all.rbegin(), all.rend(), Has(&ConnectServerMesg::has_incomming));
  EXPECT_FALSE(second->incomming().unauthorized());
  EXPECT_TRUE(device.Ended() == false);
  const std::optional<DeviceView> view = server_.Device(id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->online);
  EXPECT_EQ(view->sends.size(), 1u);
}

TEST(CloudServerViolationTest, SecondConnectAndEarlyPresenceAreRecorded) {
  CloudServer server{CloudOptions{}};
  const Endpoints ep = server.Start();
  CloudSignallingOptions options = Client(ep, 2);
  options.sendConnect = false;
  CloudSignalling device(options);
  ASSERT_TRUE(device.Open());
  zarn::connect::ConnectZarnMesg presence;
  presence.mutable_server_list()->add_mac_addresses(std::string(6, '\x01'));
  zarn::connect::ConnectClientMesg early;
  early.mutable_presence_info()->set_presence(FrameCodec::Frame(presence));
  device.Send(early);
  zarn::connect::ConnectClientMesg connect;
  connect.mutable_connect()->mutable_client_info()->set_client_type(
      zarn::connect::ClientInfo::Connect);
  device.Send(connect);
  device.Send(connect);
  ASSERT_TRUE(server.Rec().WaitForLine("second connect", kWait)) << server.Transcript();
  EXPECT_TRUE(device.WaitForMessage(Has(&ConnectServerMesg::has_connected), kWait));
  const auto violations = server.Violations();
  EXPECT_THAT(violations, Contains(Field(&Violation::what, "presence_info before connected")));
  EXPECT_THAT(violations,
              Contains(Field(&Violation::what, "first message is presence_info, not connect")));
  EXPECT_EQ(violations.size(), 3u) << server.Transcript();
}

}  // namespace
}  // namespace cloud::sim
