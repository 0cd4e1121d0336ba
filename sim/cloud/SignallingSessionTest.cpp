/*
 * Runs a CloudServer and connects CloudSignalling clients to it, then compares the messages they
 * receive with the server's own records. The fixture serves the cases where clients keep to the
 * protocol and fails a test on any recorded violation. Cases that provoke violations or need
 * another token policy build their own servers instead. Most steps wait for a message or a sign-on
 * first, because the server's answers arrive asynchronously.
 */
#include "cloud/SignallingSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/CloudServer.h"
#include "cloud/FrameCodec.h"
#include "viewer/CloudSignalling.h"
#include "viewer/TestClient.h"

namespace cloud::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Field;
using ::testing::IsEmpty;
using viewer::CloudSignalling;
using viewer::CloudSignallingOptions;
using zarn::connect::ConnectServerMesg;

using testing::Client;
using testing::kWait;

// Returned framed, with its length in front, since the session parses the presence field as a
// delimited message.
std::string Presence(const std::string& name) {
  zarn::connect::ConnectZarnMesg presence;
  auto* server = presence.mutable_server_list()->add_servers();
  server->set_protocol_name("rtc");
  auto* property = server->add_properties();
  property->set_key("name");
  property->set_value(name);
  return FrameCodec::Frame(presence);
}

// Matches on the client and the direction, so a wait for "offline" is not satisfied by the earlier
// "online" message.
bool Is(const ConnectServerMesg& m, const std::string& client, bool online) {
  return m.has_presence() && m.presence().client_id() == client && m.presence().online() == online;
}

class SignallingSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddAccount({"ann@zarn.test", "Ann", "Lee", ""});
    ep_ = server_.Start();
  }
  // Applies to every test of the fixture: an unexpected violation fails it and prints the
  // transcript.
  void TearDown() override { EXPECT_THAT(server_.Violations(), IsEmpty()) << server_.Transcript(); }
  CloudServer server_{CloudOptions{}};
  Endpoints ep_;
};

// Both devices hold a token for the same account, and that alone links them: presence, the
// broadcast and the offline notice all depend on it.
TEST_F(SignallingSessionTest, PresenceBroadcastsAndRevocationsFollowTheAccount) {
  const DeviceId desk = server_.EnrolDevice("desk");
  const DeviceId laptop = server_.EnrolDevice("laptop");
  const std::string annForDesk = server_.IssueAccountToken("ann@zarn.test");
  CloudSignalling deskClient(
      Client(ep_, 2, {server_.DeviceToken(desk), annForDesk}, Presence("Desk")));
  ASSERT_TRUE(deskClient.Open());
  // The desk must be online before the laptop connects, so that the laptop is the newcomer that
  // gets told about it.
  ASSERT_TRUE(server_.WaitForSignOn(desk, kWait));
  // This is a second token for ann, not the desk's; sessions compare the accounts, not the token
  // texts.
  CloudSignalling laptopClient(
      Client(ep_, 2, {server_.DeviceToken(laptop), server_.IssueAccountToken("ann@zarn.test")}));
  ASSERT_TRUE(laptopClient.Open());

  // Both ways: the newcomer learns of the desk with its presence, the desk of the newcomer.
  const auto deskSeen = laptopClient.WaitForMessage(
      [&](const ConnectServerMesg& m) { return Is(m, desk, true); }, kWait);
  ASSERT_TRUE(deskSeen);
  EXPECT_EQ(deskSeen->presence().presence(), Presence("Desk"));
  ASSERT_TRUE(deskClient.WaitForMessage(
      [&](const ConnectServerMesg& m) { return Is(m, laptop, true); }, kWait));

  // A Wake-on-LAN broadcast reaches the other device of the account.
  deskClient.BroadcastWol({std::string("\x01\x02\x03\x04\x05\x06", 6)});
  const auto wol = laptopClient.WaitForMessage(
      [](const ConnectServerMesg& m) { return m.has_broadcast_send(); }, kWait);
  ASSERT_TRUE(wol);
  zarn::connect::ConnectZarnMesg relayed;
  // The session relays the broadcast's bytes unchanged, so they parse here as the message the desk
  // sent.
  ASSERT_TRUE(relayed.ParseFromString(wol->broadcast_send().data()));
  EXPECT_EQ(relayed.send_wol().mac_addresses(0), std::string("\x01\x02\x03\x04\x05\x06", 6));

  // Revocation answers with the token's id.
  zarn::connect::ConnectClientMesg revoke;
  revoke.mutable_revoke_tokens()->add_tokens(annForDesk);
  deskClient.Send(revoke);
  const auto revoked = deskClient.WaitForMessage(
      [](const ConnectServerMesg& m) { return m.has_token_revoked(); }, kWait);
  ASSERT_TRUE(revoked);
  // The answer names the token by its jti, not by its text.
  EXPECT_EQ(revoked->token_revoked().token_id(), TokenMint::Decode(annForDesk)->jti);
  EXPECT_TRUE(server_.Dir().Status(annForDesk).revoked);

  // Going away is told to those who shared an account.
  laptopClient.Close();
  // Revoking does not recompute the desk's accounts in its session, so it still shares ann's
  // account and hears the laptop leave.
  EXPECT_TRUE(deskClient.WaitForMessage(
      [&](const ConnectServerMesg& m) { return Is(m, laptop, false); }, kWait));
}

// Everything is set before the device connects, so nothing can be delivered until the sign-on.
TEST_F(SignallingSessionTest, PushesWaitForTheNextSignOn) {
  const DeviceId desk = server_.EnrolDevice("desk");
  server_.SetDeviceName(desk, "Front desk");
  zarn::connect::ConnectDeviceConfig policy;
  policy.set_config_name("Policy A");
  server_.SetDeviceConfig(desk, policy);
  zarn::connect::ConnectServerMesgIceServers ice;
  ice.add_servers()->set_url("stun:127.0.0.1:3478");
  server_.SetIceServers(ice);

  CloudSignalling client(Client(ep_, 2, {server_.DeviceToken(desk)}));
  ASSERT_TRUE(client.Open());
  // The fixed indexes below work because the client brings no account token: no presence messages
  // can mix in, and the order is Connected, policy, then the hub's pending name.
  ASSERT_TRUE(client.WaitFor([](const auto& all) { return all.size() >= 3; }, kWait));
  const auto all = client.Received();
  ASSERT_TRUE(all[0].has_connected());
  EXPECT_EQ(all[0].connected().ice_servers().servers(0).url(), "stun:127.0.0.1:3478");
  // The stored policy goes with every sign-on; the name push was kept for this one.
  EXPECT_EQ(all[1].device_config().config().config_name(), "Policy A");
  EXPECT_EQ(all[2].set_device_name().name(), "Front desk");
}

// Rotation gives the account token a new text but keeps its jti, which is what lets a later
// revocation by jti reach the new text as well.
TEST_F(SignallingSessionTest, RotationKeepsTheJtiAndRevocationReachesTheHolder) {
  const DeviceId desk = server_.EnrolDevice("desk");
  const std::string ann = server_.IssueAccountToken("ann@zarn.test");
  CloudSignalling client(Client(ep_, 2, {server_.DeviceToken(desk), ann}));
  ASSERT_TRUE(client.Open());
  // Rotation should find a live session to send the update to.
  ASSERT_TRUE(server_.WaitForSignOn(desk, kWait));
  server_.RotateTokens(desk);
  const auto update = client.WaitForMessage(
      [](const ConnectServerMesg& m) { return m.has_update_tokens(); }, kWait);
  ASSERT_TRUE(update);
  ASSERT_EQ(update->update_tokens().tokens_size(), 2);
  // The device token is at index 0, the account token after it.
  const std::string rotated = update->update_tokens().tokens(1);
  EXPECT_NE(rotated, ann);
  EXPECT_EQ(TokenMint::Decode(rotated)->jti, TokenMint::Decode(ann)->jti);
  EXPECT_TRUE(server_.Dir().Status(rotated).Good());

  // The jti is read from the old token on purpose; the check below shows that the rotated one is
  // revoked with it.
  server_.RevokeToken(TokenMint::Decode(ann)->jti);
  const auto revoked = client.WaitForMessage(
      [](const ConnectServerMesg& m) { return m.has_token_revoked(); }, kWait);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->token_revoked().token_id(), TokenMint::Decode(ann)->jti);
  EXPECT_TRUE(server_.Dir().Status(rotated).revoked);

  // A virtual viewer's message arrives with the profile and mark the test chose.
  zarn::connect::ConnectZarnMesg relayed;
  relayed.mutable_revoke_my_access();
  zarn::connect::ConnectServerMesgPeerInfo profile;
  profile.set_email("bob@zarn.test");
  // No viewer with this id ever connects; the server is told directly what the desk should
  // receive.
  server_.Inject(desk, "v-00000000000b", relayed, profile, true);
  const auto injected =
      client.WaitForMessage([](const ConnectServerMesg& m) { return m.has_incomming(); }, kWait);
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->incomming().client_id(), "v-00000000000b");
  EXPECT_EQ(injected->incomming().peer_info().email(), "bob@zarn.test");
  EXPECT_TRUE(injected->incomming().unauthorized());
}

// Shows the two outcomes side by side: a bad account token is recorded but the device still signs
// on, while a bad device token ends the connection.
TEST(SignallingStrictTest, TokensThatDoNotCheckOutAreViolationsAndNotHonoured) {
  CloudServer server{CloudOptions{}};
  server.AddAccount({"ann@zarn.test", "Ann", "Lee", ""});
  const Endpoints ep = server.Start();
  const DeviceId desk = server.EnrolDevice("desk");
  const std::string stripped = server.IssueAccountToken(
      "ann@zarn.test", {.noJti = false, .expired = false, .stripSignature = true});
  CloudSignalling client(Client(ep, 2, {server.DeviceToken(desk), stripped}));
  ASSERT_TRUE(client.Open());
  // Tokens are checked before Connected is sent, so once it arrives the violation has been
  // recorded and needs no wait of its own.
  ASSERT_TRUE(
      client.WaitForMessage([](const ConnectServerMesg& m) { return m.has_connected(); }, kWait));
  EXPECT_THAT(server.Violations(),
              Contains(Field(&Violation::what, "token not honoured (bad signature)")));

  // A device token from another server's key: Close(AuthError) in the strict policy.
  CloudServer other{CloudOptions{}};
  other.Start();
  CloudSignalling stranger(Client(ep, 2, {other.DeviceToken(other.EnrolDevice("x"))}));
  ASSERT_TRUE(stranger.Open());
  ASSERT_TRUE(stranger.WaitForEnd(kWait));
  // Guards the back() call below, which must not run on an empty list.
  ASSERT_FALSE(stranger.Received().empty());
  // The session closes with code 2 for a refused device token, which is this reason.
  EXPECT_EQ(stranger.Received().back().close().reason(),
            zarn::connect::ConnectServerMesgClose::AuthError);
}

// The second server only issues the token. The first has never enrolled this device, so its id can
// come only from the token itself.
TEST(SignallingAdoptTest, AWellFormedDeviceTokenIsAdopted) {
  CloudOptions options;
  options.tokens = TokenPolicy::Adopt;
  CloudServer server(options);
  const Endpoints ep = server.Start();
  CloudServer other{CloudOptions{}};
  const std::string foreign = other.DeviceToken(other.EnrolDevice("lost-key-device"));
  CloudSignalling client(Client(ep, 2, {foreign}));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(server.WaitForSignOn("lost-key-device", kWait)) << server.Transcript();
  EXPECT_TRUE(server.Dir().HasDevice("lost-key-device"));
  // Adopting writes a note and not a violation, unlike the strict case above.
  EXPECT_THAT(server.Violations(), IsEmpty());
}

}  // namespace
}  // namespace cloud::sim
