/*
 * Drives a sessions server through fake bridges, a fake launcher and fake pipes, and checks what
 * the per-connection session writes to its child, signals to its owner and logs. A test delivers a
 * viewer payload, which creates the session, then connects a pipe as the launched child, and from
 * there feeds child messages or calls the server. The server, bridges, configuration, launcher and
 * runner are members of the shared fixture, so the order of deliveries, logons and setting changes
 * within a test decides the outcome. Work posted to the runner happens when a test runs it or
 * advances its clock, so checks come after that step.
 */
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "zarn/base/Uuid.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/rtc/proxy/testing/SessionsServerFixture.h"

namespace zarn {
namespace {

using test::Delimited;
using test::FakePipe;
using test::OfferPayload;
using ::testing::ElementsAre;

// Copies the repeated field into a plain vector so that the matchers can compare the stages by
// content and by order.
std::vector<std::string> Hops(const rtcproto::ControlPeerAndEvent& event) {
  return {event.processed_by().begin(), event.processed_by().end()};
}

// Builds a display restore record that claims to have passed the given stages already. The event
// has no content of its own: calling its mutable accessor is what marks it as present. With no
// stages given, it looks like a record fresh from a local client.
rtcproto::ControlPeerAndEvent RestoreDisplays(std::vector<std::string> hops = {}) {
  rtcproto::ControlPeerAndEvent event;
  for (auto& hop : hops) event.add_processed_by(hop);
  event.mutable_event()->mutable_restore_physical_display_config();
  return event;
}

// Adds to the shared fixture a recorder for display restore requests. A restore event makes a good
// probe for routing: if its connection id turns up in restoreRequests_, the service's hub
// processed the record, and if not, the record was only forwarded, reported or dropped.
class RtcSessionProxyServerTest : public test::SessionsServerTest {
 protected:
  // Subscribes before any session exists, so that requests from sessions opened later in a test
  // are recorded too. The connection is kept in recorded_ with the others the tests make.
  RtcSessionProxyServerTest() {
    recorded_.Add(server_->RestorePhysicalDisplayConfigRequested.connect(
        [this](const ActiveConnectionInfo& info,
               const rtcproto::ControlEvent_RestorePhysicalDisplayConfig&) {
          restoreRequests_.push_back(info.connectionId);
        }));
  }

  // A session of viewer `peer` on the cloud bridge, whose child has connected.
  std::shared_ptr<FakePipe> Session(const std::string& connectionId, const std::string& peer = "p1",
                                    const std::string& preConnectCode = "") {
    // The delivery has to come first: it creates the session and launches the child, and
    // ConnectChild needs that session's listener. A non-empty code changes which logons the
    // session offers.
    cloud_.Deliver(peer, connectionId, OfferPayload(), preConnectCode);
    return ConnectChild(connectionId);
  }

  // The child's messages after set_config and the offer.
  std::vector<rtcproto::RtcProxyServerMesg> Later(const FakePipe& pipe) {
    // A session opened with one payload writes two messages at connect, the configuration and that
    // payload, and these are skipped. The min keeps the range valid when fewer were written: with
    // one message the range starts at its end and the result is empty.
    auto all = pipe.Messages();
    return {all.begin() + std::min<size_t>(2, all.size()), all.end()};
  }

  // The viewer authenticates on the session's own hub.
  void Authenticate(const std::string& connectionId, bool administrator = false) {
    // Announces the logon straight on the session's hub, without credentials or an authenticator.
    // Kind 1 is the local user logon. The session still applies the connection limit to it, so a
    // test must check IsAuthenticated() rather than assume that this call succeeded.
    RtcControl::AuthInfo info;
    info.kind = 1;
    info.user = LocalUser("S-1-5-21-1-2-3-1001");
    info.canConnectToAnySession = administrator;
    server_->FindSession(connectionId)->Control()->SendAuthSucceeded(info);
    // Lets the work that the logon posted finish, so that callers see its messages on the pipe.
    runner_.RunUntilIdle();
  }

  // Connection ids in the order their restore requests arrived. Tests clear it between phases to
  // tell a new request from an earlier one.
  std::vector<std::string> restoreRequests_;
};

// Settings made on the server before the child connects must all show up in the first message,
// because the child needs them before it can act on a payload. The payloads then follow in the
// order they were delivered.
TEST_F(RtcSessionProxyServerTest, ChildGetsItsConfigurationFirstThenTheQueuedPayloads) {
  ConnectServerInfo rdp;
  rdp.protocolKind = ConnectServerInfo::kRdp;
  rdp.protocol = "rdp";
  rdp.address = "127.0.0.1";
  rdp.port = 3389;
  server_->SetTunnelServers({rdp});
  server_->SetIceServers({{"turn:127.0.0.1", "user", "secret"}});
  server_->SetHostIdentity("cert-der", "key-der");
  rtc::ProxyInfo proxy;
  proxy.type = rtc::PROXY_HTTPS;
  proxy.address = rtc::SocketAddress("proxy.test", 8080);
  server_->SetProxy(proxy);

  // Both payloads arrive before there is a pipe, so they wait in the session's queue. This is
  // where the logged count of 2 comes from, and with the configuration in front the pipe then
  // holds 3 messages.
  lan_.Deliver("p1", "c1", OfferPayload(RtcStack::V2));
  lan_.Deliver("p1", "c1", Delimited(MakeSdpMesg("candidate", "x", RtcStack::V1)));
  auto pipe = ConnectChild("c1");
  EXPECT_TRUE(Logged("Client connected. Sending config and delivering: 2 messages", Logger::Info));

  const auto messages = pipe->Messages();
  ASSERT_EQ(messages.size(), 3u);
  ASSERT_TRUE(messages[0].has_set_config());
  const auto& config = messages[0].set_config();
  ASSERT_EQ(config.logging_fields_size(), 1);
  EXPECT_EQ(config.logging_fields(0).key(), "id");
  EXPECT_EQ(config.logging_fields(0).value(), "c1");
  EXPECT_TRUE(config.force_host_only());  // through the LAN server
  // The offer was a V2 one. The V1 candidate that followed for the same connection does not change
  // the choice.
  EXPECT_TRUE(config.use_rtc_v2());
  EXPECT_FALSE(config.has_max_encoder_threads());
  // Interactive (2) comes before local user (1). Anonymous (3) is absent under the default policy.
  // The order is part of what the child receives, so the matcher checks it as well.
  EXPECT_THAT(config.auth_types(), ElementsAre(2, 1));
  ASSERT_EQ(config.tunnels_size(), 1);
  EXPECT_EQ(config.tunnels(0).type(), 1u);
  EXPECT_EQ(config.tunnels(0).port(), 3389u);
  ASSERT_EQ(config.ice_servers_size(), 1);
  EXPECT_EQ(config.ice_servers(0).password(), "secret");
  EXPECT_EQ(config.cert_info().private_key(), "key-der");
  EXPECT_EQ(config.proxy_info().address(), "proxy.test:8080");
  // No password was set on the proxy, so the field is left unset instead of being sent as an empty
  // string.
  EXPECT_FALSE(config.proxy_info().has_password());
  EXPECT_TRUE(config.has_remote_config());
  EXPECT_EQ(messages[1].incomming_connect().data(), OfferPayload(RtcStack::V2));
  EXPECT_EQ(messages[2].incomming_connect().data(),
            Delimited(MakeSdpMesg("candidate", "x", RtcStack::V1)));

  // From now on payloads go out as they come; one for another connection is ignored.
  lan_.Deliver("p1", "c1", test::AnswerPayload());
  EXPECT_EQ(pipe->Messages().size(), 4u);
  // Calls the session directly with a payload that names c2. The session compares the connection
  // id itself, so the count stays at 4, while the same call with c1 raises it to 5.
  server_->FindSession("c1")->QueueOrSendPeerMessage({"p1", "c2", "x", "", false});
  EXPECT_EQ(pipe->Messages().size(), 4u);
  server_->FindSession("c1")->QueueOrSendPeerMessage({"p1", "c1", "y", "", false});
  ASSERT_EQ(pipe->Messages().size(), 5u);
  EXPECT_EQ(pipe->Messages()[4].incomming_connect().data(), "y");
}

TEST_F(RtcSessionProxyServerTest, CloudViewerGetsAllCandidates) {
  auto pipe = Session("c1");
  EXPECT_FALSE(pipe->Messages().at(0).set_config().force_host_only());
}

TEST_F(RtcSessionProxyServerTest, OnlyTheLaunchedChildMayConnect) {
  cloud_.Deliver("p1", "c1", OfferPayload());
  // Process 999 is not the one the launcher reported. It must be closed before anything is
  // written, since the first message carries the private key.
  auto intruder = Connect("c1", 999);
  EXPECT_TRUE(intruder->closed);
  EXPECT_TRUE(intruder->written.empty());
  EXPECT_TRUE(Logged("Refusing rtc session proxy pipe connection from process 999", Logger::Error));
  // A refused process must not use up the single connection: the endpoint keeps listening, so the
  // real child can still get in afterwards.
  EXPECT_TRUE(ListenerOf("c1")->listening);

  auto child = ConnectChild("c1");
  EXPECT_FALSE(child->closed);
  EXPECT_TRUE(child->Messages().at(0).has_set_config());
  // One connection only, even from the same process.
  auto second = std::make_shared<FakePipe>(static_cast<pid_t>(launcher_.childPid));
  // Raises the listener's signal directly with the right process id, so the refusal here can only
  // come from the rule of one connection and not from the process check.
  ListenerOf("c1")->NewConnection(second);
  runner_.RunUntilIdle();
  EXPECT_TRUE(second->closed);
  EXPECT_TRUE(second->written.empty());
  // Once the child is accepted the endpoint stops listening.
  EXPECT_FALSE(ListenerOf("c1")->listening);
}

// One message from the child can carry several parts at once. The session handles them in a fixed
// order, whatever order they were filled in, and each part must have taken effect by the time the
// next one is signalled.
TEST_F(RtcSessionProxyServerTest, ChildMessagesAreHandledInTheirOrder) {
  std::vector<std::string> order;
  recorded_.Add(
      server_->IncommingPeerConnection.connect([&](const IncommingPeerConnectionInfo& info) {
        order.push_back("incoming " + info.tunnelId);
      }));
  recorded_.Add(server_->ControlPeerAndEvent.connect(
      [&](const ActiveConnectionInfo&, const rtcproto::ControlPeerAndEvent&) {
        order.push_back("control");
      }));
  recorded_.Add(
      server_->TunnelFailed.connect([&](const SessionsServer::TunnelFailureInfo& failure, bool&) {
        order.push_back("tunnel " + failure.serverName);
      }));
  recorded_.Add(server_->ActiveConnectionsChanged.connect([&] { order.push_back("changed"); }));
  auto pipe = Session("c1");

  rtcproto::RtcProxyClientMesg message;
  auto* outgoing = message.mutable_outgoing();
  outgoing->set_peer_id("p1");
  outgoing->set_connection_id("c1");
  outgoing->set_data("answer");
  // Filled in before the incoming connection, yet handled after it: the expected order below has
  // "incoming rtc" ahead of "changed".
  message.mutable_session_changed()->set_session_id(2);
  message.mutable_session_changed()->set_auth_type(1);
  // The label sent by the child becomes the tunnelId of the peer details, both in the signal and
  // in the stored record.
  message.mutable_incomming_peer_connection()->set_label("rtc");
  message.mutable_tunnel_failed_to_connect()->set_tunnel_name("vnc");
  message.mutable_peer_connection_closing()->set_close_reason(4);
  *message.mutable_control_peer_and_event()->mutable_event() = RestoreDisplays({"rtc", "rsc"});
  FromChild(*pipe, message);

  EXPECT_THAT(order, ElementsAre("incoming rtc", "changed", "tunnel vnc", "control"));
  ASSERT_EQ(cloud_.sent.size(), 1u);
  EXPECT_EQ(cloud_.sent[0].data, "answer");
  const ActiveConnectionInfo& info = *server_->FindActiveConnectionInfo("c1");
  EXPECT_EQ(info.captureSessionId, 2u);
  EXPECT_EQ(info.authType, 1u);
  EXPECT_EQ(info.peer.tunnelId, "rtc");
  EXPECT_TRUE(Logged("Got client close message", Logger::Debug));
  // The hub "rss" handled the event from the child.
  EXPECT_THAT(restoreRequests_, ElementsAre("c1"));
}

TEST_F(RtcSessionProxyServerTest, SessionChangedKeepsAnUnknownDesktopSession) {
  auto pipe = Session("c1");
  // The rows run against one session and build on each other, so their order matters. A missing id
  // and the largest 64-bit value both mean unknown. In the first two rows nothing is stored yet
  // and nothing gets stored. The third stores 2, and the last two must leave that 2 in place
  // instead of clearing it.
  const struct {
    std::optional<uint64_t> sessionId;
    std::optional<uint32_t> stored;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {std::numeric_limits<uint64_t>::max(), std::nullopt},
      {2, 2},
      {std::nullopt, 2},
      {std::numeric_limits<uint64_t>::max(), 2},
  };
  for (const auto& c : cases) {
    const int before = changed_;
    rtcproto::RtcProxyClientMesg message;
    auto* changed = message.mutable_session_changed();
    changed->set_user_sid("S-1-5-21-9");
    if (c.sessionId) changed->set_session_id(*c.sessionId);
    FromChild(*pipe, message);
    EXPECT_EQ(server_->FindActiveConnectionInfo("c1")->captureSessionId, c.stored);
    // A change is announced even when the session id was unknown, because the rest of the message,
    // here the user's SID, is still taken over.
    EXPECT_EQ(changed_, before + 1);
  }
  EXPECT_EQ(server_->FindActiveConnectionInfo("c1")->userSid, "S-1-5-21-9");
}

TEST_F(RtcSessionProxyServerTest, UnreadableFrameIsSkippedAndTheNextOneRead) {
  auto pipe = Session("c1");
  rtcproto::RtcProxyClientMesg message;
  message.mutable_outgoing()->set_peer_id("p1");
  message.mutable_outgoing()->set_connection_id("c1");
  message.mutable_outgoing()->set_data("answer");
  // The explicit length makes the string exactly three bytes: a length prefix of 2 and two bytes
  // that do not parse as a message. The reader must step over the frame by its prefix to find the
  // start of the next one. Both frames are fed in one piece, so the second must be read without
  // further input arriving.
  pipe->Feed(std::string("\x02\xff\xff", 3) + Delimited(message));
  runner_.RunUntilIdle();
  EXPECT_TRUE(Logged("Unable to parse message from stream - skipping", Logger::Error));
  EXPECT_EQ(cloud_.sent.size(), 1u);

  // An outgoing payload for a viewer nobody registered is dropped.
  message.mutable_outgoing()->set_peer_id("p9");
  // The peer id is now p9, which has no bridge. The message parses, but there is nowhere to send
  // it, so the sent count stays at 1.
  FromChild(*pipe, message);
  EXPECT_TRUE(Logged("Could not get peer connection bridge for: p9-c1", Logger::Error));
  EXPECT_EQ(cloud_.sent.size(), 1u);
}

TEST_F(RtcSessionProxyServerTest, ConfigurationSnapshotAdmitsLargeSettings) {
  // Settings of up to 2 MiB reach the child in one frame.
  ASSERT_TRUE(config_.SetComputerName(std::string(1536 * 1024, 'n')));
  // The name is set before the child connects because the settings travel in the first message. At
  // 1536 * 1024 = 1572864 bytes it exceeds 1 MiB (1048576) and stays under 2 MiB (2097152), so a
  // pipe limit of 1 MiB would fail here.
  auto pipe = Session("c1");
  const auto messages = pipe->Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_GT(messages[0].set_config().remote_config().size(), 1024u * 1024u);
  EXPECT_FALSE(pipe->closed);
}

TEST_F(RtcSessionProxyServerTest, CloseAndControlNeedTheChild) {
  cloud_.Deliver("p1", "c1", OfferPayload());
  server_->CloseConnection("c1", 3);
  EXPECT_TRUE(
      Logged("Can not send close connection because client hasn't connected", Logger::Error));
  // The result says that the session was found, not that the message was delivered: it is true
  // although the child is missing and the message is dropped.
  EXPECT_TRUE(server_->SendControlPeerAndEvent("c1", RestoreDisplays()));
  EXPECT_TRUE(
      Logged("Can not send control message because client hasn't connected", Logger::Error));
  EXPECT_TRUE(restoreRequests_.empty());

  auto pipe = ConnectChild("c1");
  server_->CloseConnection("c1", 3);
  // A single message after the configuration and the offer proves that the earlier close and
  // control calls were dropped and not queued. Viewer payloads wait for the child, but these do
  // not.
  const auto later = Later(*pipe);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].close_connection().close_reason(), 3u);
}

TEST_F(RtcSessionProxyServerTest, RelayedControlMessagesFollowTheHopRule) {
  auto pipe = Session("c1");
  // Before authentication: the session's hub sees it, and its copy goes on to the child once.
  server_->SendControlPeerAndEvent("c1", RestoreDisplays());
  // The hub handles the record before the logon, which the recorded request shows.
  EXPECT_THAT(restoreRequests_, ElementsAre("c1"));
  auto later = Later(*pipe);
  ASSERT_EQ(later.size(), 1u);
  // The hub adds "rss" when it processes the record and the pipe adds "rsc" when it writes it, so
  // the list reads in the order of travel.
  EXPECT_THAT(Hops(later[0].control_peer_and_event().event()), ElementsAre("rss", "rsc"));
  // A message that has been on the child's side never goes back there.
  server_->SendControlPeerAndEvent("c1", RestoreDisplays({"rtc", "rsc"}));
  EXPECT_EQ(Later(*pipe).size(), 1u);

  Authenticate("c1");
  // The logon itself sends messages to the child, so the count is taken again after it, and the
  // checks below compare against this new base.
  const size_t before = Later(*pipe).size();
  restoreRequests_.clear();
  // After authentication: only the child.
  server_->SendControlPeerAndEvent("c1", RestoreDisplays());
  EXPECT_TRUE(restoreRequests_.empty());
  later = Later(*pipe);
  ASSERT_EQ(later.size(), before + 1);
  // "rss" is missing because the hub was bypassed this time. The record went straight to the pipe,
  // which added its own stage.
  EXPECT_THAT(Hops(later.back().control_peer_and_event().event()), ElementsAre("rsc"));
  // "rsc" alone is enough to stop the record: it shows that the record has already crossed the
  // pipe, and sending it again could make it circle between the two processes.
  server_->SendControlPeerAndEvent("c1", RestoreDisplays({"rsc"}));
  EXPECT_EQ(Later(*pipe).size(), before + 1);
}

// A viewer's request relayed by the child is checked at the service's hub against the rights of
// the accepted authentication, and against none before it or when the limit turned it away.
TEST_F(RtcSessionProxyServerTest, ServiceHubChecksViewerRequestsWithTheAcceptedRights) {
  // With room for one connection, c1 can be accepted and c2 is refused later in the test, so one
  // setting covers both the granted and the refused logon.
  config_.SetValueFromString("MaxConcurrentConnections", "1");
  const std::string dropped =
      "Dropping request to view desktop because client does not have access";
  auto viewDesktop = [&](FakePipe& pipe) {
    rtcproto::RtcProxyClientMesg message;
    auto* record = message.mutable_control_peer_and_event()->mutable_event();
    // Lists the child's stage but not "rss". With "rss" in the list the hub would not process the
    // request, and its access check would not run.
    record->add_processed_by("rtc");
    record->mutable_peer_in()->mutable_desktop_client()->mutable_add_media_stream();
    FromChild(pipe, message);
    runner_.RunUntilIdle();
  };
  // Unlike the fixture's Authenticate, this passes explicit rights and uses kind 3, the anonymous
  // logon, which gets no exemption from the connection limit.
  auto authenticate = [&](const std::string& connectionId, uint32_t rights) {
    RtcControl::AuthInfo info;
    info.kind = 3;
    info.rights.Set(rights, false);
    server_->FindSession(connectionId)->Control()->SendAuthSucceeded(info);
    runner_.RunUntilIdle();
  };

  auto first = Session("c1", "p1");
  viewDesktop(*first);
  EXPECT_EQ(Count(dropped), 1);
  authenticate("c1", 0xFFFFFFFF);
  EXPECT_EQ(server_->FindSession("c1")->Control()->GetAccessMask().Get(), 0xFFFFFFFFu);
  viewDesktop(*first);
  // Count is cumulative. The first request, sent before the logon, made it 1, and it stays 1
  // because the second request passes the check.
  EXPECT_EQ(Count(dropped), 1);

  // Turned away by the connection limit: no rights here either.
  auto second = Session("c2", "p2");
  authenticate("c2", 0xFFFFFFFF);
  EXPECT_FALSE(server_->FindSession("c2")->IsAuthenticated());
  // The logon offered full rights, but the limit refused it, so the hub's mask must stay 0. Rights
  // may reach the hub only after the limit has been checked.
  EXPECT_EQ(server_->FindSession("c2")->Control()->GetAccessMask().Get(), 0u);
}

// A record that already lists "rss" has been through this hub. Handling it again would repeat its
// effect, so it is reported to the owner and goes neither to the hub's handlers nor back to the
// child.
TEST_F(RtcSessionProxyServerTest, ChildControlMessageListingRssIsOnlyReported) {
  auto pipe = Session("c1");
  int reported = 0;
  recorded_.Add(server_->ControlPeerAndEvent.connect(
      [&](const ActiveConnectionInfo& info, const rtcproto::ControlPeerAndEvent&) {
        EXPECT_EQ(info.connectionId, "c1");
        ++reported;
      }));
  rtcproto::RtcProxyClientMesg message;
  *message.mutable_control_peer_and_event()->mutable_event() = RestoreDisplays({"rss", "rsc"});
  FromChild(*pipe, message);
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(restoreRequests_.empty());
  EXPECT_TRUE(Later(*pipe).empty());
}

// The password is needed by the authenticators on the hub and by nobody after them, so it must be
// removed between the hub and the ControlPeerAndEvent signal.
TEST_F(RtcSessionProxyServerTest, TheViewersPasswordStopsAtTheHub) {
  auto pipe = Session("c1");
  std::vector<std::string> atHub;
  recorded_.Add(server_->FindSession("c1")->Control()->OnAuth.connect(
      [&](const rtcproto::AuthMesg& auth) { atHub.push_back(auth.user_pass().password()); }));
  std::vector<rtcproto::ControlPeerAndEvent> reported;
  recorded_.Add(server_->ControlPeerAndEvent.connect(
      [&](const ActiveConnectionInfo&, const rtcproto::ControlPeerAndEvent& record) {
        reported.push_back(record);
      }));
  rtcproto::ControlPeer unit;
  unit.mutable_auth()->mutable_user_pass()->set_username("bob");
  unit.mutable_auth()->mutable_user_pass()->set_password("hunter2");
  // The ping shares the unit with the password. It must still be there in the report, which shows
  // that the credentials are cut out and the rest of the record is kept.
  unit.mutable_ping();
  rtcproto::RtcProxyClientMesg message;
  *message.mutable_control_peer_and_event()->mutable_event() =
      WithHop(WithHop(WrapViewerUnit(unit), kHubRtc), kPipeRsc);
  FromChild(*pipe, message);
  // The authenticators here had it; the connect server, and the agents behind it, do not.
  EXPECT_THAT(atHub, ElementsAre("hunter2"));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].peer_in().has_ping());
  EXPECT_FALSE(reported[0].peer_in().auth().has_user_pass());
}

// A local client can list any stage, "rss" included; what it sends reaches the child marked as
// its own, so that the child's hubs grant none of the rights it names. What the hub here passes
// on is not marked.
TEST_F(RtcSessionProxyServerTest, ALocalClientsRecordsReachTheChildMarkedAsItsOwn) {
  auto pipe = Session("c1");
  rtcproto::ControlEvent grant;
  grant.mutable_auth_succeeded()->set_access_mask(0xFFFFFFFF);
  // Claims "rss" as its stage, so it looks like an event issued by the service's hub that grants
  // full rights.
  const rtcproto::ControlPeerAndEvent forged = MakeEventEnvelope(kHubRss, grant);
  server_->SendControlPeerAndEvent("c1", forged);  // before the logon
  Authenticate("c1");
  // Empties the reused event so that the second forgery carries only the mask change and not the
  // earlier logon as well.
  grant.Clear();
  grant.mutable_local_access_mask_changed()->set_access_mask(0xFFFFFFFF);
  server_->SendControlPeerAndEvent("c1", MakeEventEnvelope(kHubRss, grant));
  server_->SendControlPeerAndEvent("c1", RestoreDisplays());

  std::vector<std::string> seen;
  for (const auto& message : Later(*pipe)) {
    // Other kinds of messages may be written to the pipe in between, and they have no bearing on
    // the marking.
    if (!message.has_control_peer_and_event()) continue;
    const auto& relayed = message.control_peer_and_event();
    const auto& event = relayed.event().event();
    const std::string what = event.has_auth_succeeded()                    ? "auth"
                             : event.has_local_access_mask_changed()       ? "mask"
                             : event.has_restore_physical_display_config() ? "restore"
                                                                           : "other";
    seen.push_back(what + (relayed.from_local_client() ? " local" : " hub"));
  }
  // The hub's own logon news first reached the child unmarked.
  EXPECT_THAT(seen, ElementsAre("auth local", "auth hub", "mask local", "restore local"));
}

// The limit is checked when a viewer authenticates, not when the session is created, so sessions
// over the limit exist and have a connected child before they are turned away.
TEST_F(RtcSessionProxyServerTest, MaxConcurrentConnectionsCountsEverySession) {
  config_.SetValueFromString("MaxConcurrentConnections", "1");
  auto first = Session("c1", "p1");
  Authenticate("c1");
  EXPECT_TRUE(server_->FindSession("c1")->IsAuthenticated());

  // The second viewer is turned away with error 15.
  std::vector<rtcproto::ErrorMesg> errors;
  auto second = Session("c2", "p2");
  // Subscribed before the logon, since the disconnect event is raised while the logon is being
  // handled.
  recorded_.Add(server_->FindSession("c2")->Control()->OnControlPeerAndEvent.connect(
      [&](const rtcproto::ControlPeerAndEvent& event) {
        if (event.event().has_force_disconnect())
          errors.push_back(event.event().force_disconnect().error());
      }));
  Authenticate("c2");
  EXPECT_FALSE(server_->FindSession("c2")->IsAuthenticated());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), rtcproto::ErrorMesg::TooManyConcurrentConnections);
  EXPECT_EQ(errors[0].text(), "Too many concurrent connections");
  EXPECT_TRUE(Logged("Maximum concurrent sessions reached - forcing disconnect", Logger::Info));

  // An administrator is let in all the same.
  auto third = Session("c3", "p3");
  // The limit is still 1 and two sessions exist, so only the administrator flag lets this one in.
  Authenticate("c3", true);
  EXPECT_TRUE(server_->FindSession("c3")->IsAuthenticated());

  // A session that never authenticates still counts against the first one's successors.
  config_.SetValueFromString("MaxConcurrentConnections", "3");
  auto fourth = Session("c4", "p4");
  Authenticate("c4");
  EXPECT_FALSE(server_->FindSession("c4")->IsAuthenticated());

  // Nor is an anonymous viewer an administrator, although its logon may reach any session; an
  // approval by the person at the host is none either.
  for (const uint32_t kind : {RtcAuth::kAnonymous, RtcAuth::kInteractive}) {
    SCOPED_TRACE(kind);
    const std::string id = "k" + std::to_string(kind);
    auto viewer = Session(id, "p" + id);
    RtcControl::AuthInfo info;
    info.kind = kind;
    info.canConnectToAnySession = true;
    info.consoleOnly = true;
    server_->FindSession(id)->Control()->SendAuthSucceeded(info);
    runner_.RunUntilIdle();
    EXPECT_FALSE(server_->FindSession(id)->IsAuthenticated());
  }
}

TEST_F(RtcSessionProxyServerTest, AnonymousLoginPolicy) {
  // Each row gives the policy, the number of desktop sessions, whether they can be listed, and the
  // expected logon types. Policy 0 never adds anonymous (3). Policy 1 adds it even with 3 desktop
  // sessions. Policy 2 adds it with 0 desktops but not with 1, and not when the list cannot be
  // read, because an unknown state counts as a denial. The unknown values 7 and -1 deny it too.
  const struct {
    const char* policy;
    size_t desktops;
    bool readable;
    std::vector<uint32_t> offered;
  } cases[] = {
      {"0", 0, true, {2, 1}},  {"1", 3, true, {3, 2, 1}}, {"2", 0, true, {3, 2, 1}},
      {"2", 1, true, {2, 1}},  {"2", 0, false, {2, 1}},   {"7", 0, true, {2, 1}},
      {"-1", 0, true, {2, 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("policy ") + c.policy + " desktops " + std::to_string(c.desktops));
    config_.SetValueFromString("RtcAnonymousConnectionPolicy", c.policy);
    launcher_.desktopSessions = c.desktops;
    launcher_.sessionsReadable = c.readable;
    const std::string id = "c" + std::to_string(++n);
    cloud_.Deliver("p" + std::to_string(n), id, OfferPayload());
    // Checked before the child connects: the types are chosen when the session is created, from
    // the settings and desktop sessions at that moment.
    EXPECT_EQ(server_->FindSession(id)->AuthTypes(), c.offered);
    // Each session ends before the next, so that none counts as another connection.
    ConnectChild(id)->Close();
    runner_.RunUntilIdle();
    // Stops the test if a session is left over, because under policy 2 it would make the following
    // rows deny anonymous logins for the wrong reason.
    ASSERT_EQ(server_->SessionCount(), 0u);
  }
  EXPECT_TRUE(Logged("Could not get desktop sessions, denying anonymous logins", Logger::Error));
  EXPECT_TRUE(Logged("Not offering anonymous logins because there are desktop sessions running: 1",
                     Logger::Info));
  EXPECT_TRUE(Logged("Unknown RtcAnonymousConnectionPolicy: 7 - not offering anonymous logins",
                     Logger::Error));
}

// Desktop sessions are not set here, so the difference between the two viewers comes from the
// connections alone: c1 finds no other and is offered anonymous, while c2 finds c1 and is not. The
// choice made for c1 is not revisited.
TEST_F(RtcSessionProxyServerTest, AnonymousPolicyTwoNeedsNoOtherConnection) {
  config_.SetValueFromString("RtcAnonymousConnectionPolicy", "2");
  auto first = Session("c1", "p1");
  EXPECT_EQ(server_->FindSession("c1")->AuthTypes(), (std::vector<uint32_t>{3, 2, 1}));
  auto second = Session("c2", "p2");
  EXPECT_EQ(server_->FindSession("c2")->AuthTypes(), (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(
      Logged("Not offering anonymous logins because there are active connections to this machine",
             Logger::Info));
}

TEST_F(RtcSessionProxyServerTest, PreConnectCodeOffersInteractiveOnlyWithAnRtcTunnel) {
  // Policy 1 would offer anonymous logins to an ordinary viewer, so their absence below is due to
  // the code.
  config_.SetValueFromString("RtcAnonymousConnectionPolicy", "1");
  auto pipe = Session("c1", "p1", "code-1");
  const auto messages = pipe->Messages();
  const auto& config = messages.at(0).set_config();
  EXPECT_THAT(config.auth_types(), ElementsAre(2));
  // No tunnel servers were configured, so this one was added by the session itself. It has no port
  // because none is set for it.
  ASSERT_EQ(config.tunnels_size(), 1);
  EXPECT_EQ(config.tunnels(0).type(), 3u);
  EXPECT_FALSE(config.tunnels(0).has_port());
  EXPECT_TRUE(Logged("Force enabling RTC for interactive auth", Logger::Info));
}

TEST_F(RtcSessionProxyServerTest, InteractiveRequestReachesTheOwner) {
  std::vector<std::string> requests;
  recorded_.Add(server_->InteractiveAuthNeeded.connect(
      [&](const std::string& connectionId, const std::string& peerId) {
        requests.push_back(connectionId + "/" + peerId);
      }));
  auto pipe = Session("c1");
  rtcproto::RtcProxyClientMesg message;
  // The stages are those of a viewer request relayed by the child. Without "rss" among them the
  // service's hub processes it, and the request comes out as a signal naming the connection first
  // and the peer second.
  auto* event = message.mutable_control_peer_and_event()->mutable_event();
  event->add_processed_by("rtc");
  event->add_processed_by("rsc");
  event->mutable_peer_in()->mutable_auth()->mutable_interactive_auth();
  FromChild(*pipe, message);
  EXPECT_THAT(requests, ElementsAre("c1/p1"));
}

TEST_F(RtcSessionProxyServerTest, ActiveConnectionsReachTheChildDebounced) {
  auto pipe = Session("c1");
  auto second = Session("c2", "p2");
  // Taken after both sessions are up, so that messages caused by opening them are not counted.
  const size_t before = Later(*pipe).size();
  // Changes arrive at 0, 500 and 1000 ms, and the loop ends at 1500. Each change restarts the 1000
  // ms wait: a timer running from the first change would have fired at 1000. The next 500 ms reach
  // 2000, a full second after the last change, and one message goes out for the three.
  for (int i = 0; i < 3; ++i) {
    server_->ActiveConnectionsChanged();
    runner_.AdvanceMs(500);
  }
  EXPECT_EQ(Later(*pipe).size(), before);
  runner_.AdvanceMs(500);
  const auto later = Later(*pipe);
  ASSERT_EQ(later.size(), before + 1);
  const auto& event = later.back().control_peer_and_event().event();
  ASSERT_TRUE(event.event().has_active_connection_infos());
  const auto infos = ActiveConnectionInfosFromMesg(event.event().active_connection_infos());
  ASSERT_EQ(infos.size(), 2u);
  // The first session's child is told about the second connection as well, so the list covers the
  // whole server and not just the child's own connection.
  EXPECT_EQ(infos[1].connectionId, "c2");
}

TEST_F(RtcSessionProxyServerTest, DesktopProxyLaunchIsBuiltFromTheConnectionsOwnAuthentication) {
  auto pipe = Session("c1");
  const std::string name = CreateUuidString();
  // Fills the request with values that differ from what the logon allows: another account, console
  // access switched on and UI access switched off. The launch checked at the end shows that these
  // were not taken over.
  auto request = [&](std::vector<std::string> arguments) {
    rtcproto::RtcProxyClientMesg message;
    auto* launch = message.mutable_launch_desktop_proxy();
    launch->set_user_sid("S-1-5-18");  // asks for the system account
    for (auto& argument : arguments) launch->add_arguments(argument);
    launch->set_integrity_level(0);
    launch->set_allow_console_session(true);
    launch->set_ui_access(false);
    FromChild(*pipe, message);
  };
  request({"--desktopproxy", name});
  EXPECT_TRUE(launcher_.desktopLaunches.empty());
  EXPECT_TRUE(
      Logged("Refusing desktop proxy launch before the viewer authenticated", Logger::Error));

  Authenticate("c1");
  // Each row breaks one rule: the endpoint name must be a UUID, the first argument must be the
  // desktop proxy switch, and there must be exactly two arguments, neither more nor fewer. The
  // strict form keeps the child from passing other switches to a process started under the
  // viewer's account.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--desktopproxy", "not-a-uuid"},
                                                               {"--rtcproxy", name},
                                                               {"--desktopproxy", name, "--extra"},
                                                               {"--desktopproxy"}}) {
    request(bad);
  }
  EXPECT_TRUE(launcher_.desktopLaunches.empty());
  EXPECT_EQ(Count("Refusing desktop proxy launch with unexpected arguments"), 4);

  request({"--desktopproxy", name});
  ASSERT_EQ(launcher_.desktopLaunches.size(), 1u);
  const auto& launch = launcher_.desktopLaunches[0];
  // The user is the one from Authenticate, not the system account that the request named.
  EXPECT_EQ(launch.user.user, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(launch.arguments, (std::vector<std::string>{"--desktopproxy", name}));
  // The request allowed the console session, but this logon was not a console one, so the launch
  // does not.
  EXPECT_FALSE(launch.anyConsoleSession);
  EXPECT_EQ(launch.integrityLevel, 0);
  // Set although the request asked for false, so this too is decided on the service's side.
  EXPECT_TRUE(launch.uiAccess);
}

// A stopped desktop proxy server's launches are ended, only for an endpoint this connection had
// launched: one connection cannot end another's desktop proxies.
TEST_F(RtcSessionProxyServerTest, OnlyTheConnectionsOwnDesktopProxyLaunchesAreEnded) {
  auto first = Session("c1", "p1");
  auto second = Session("c2", "p2");
  Authenticate("c1");
  const std::string name = CreateUuidString();
  rtcproto::RtcProxyClientMesg launch;
  launch.mutable_launch_desktop_proxy()->add_arguments("--desktopproxy");
  launch.mutable_launch_desktop_proxy()->add_arguments(name);
  FromChild(*first, launch);
  ASSERT_EQ(launcher_.desktopLaunches.size(), 1u);
  auto end = [&](FakePipe& pipe, const std::string& endpoint) {
    rtcproto::RtcProxyClientMesg message;
    message.mutable_end_desktop_proxy_launches()->set_endpoint(endpoint);
    message.mutable_end_desktop_proxy_launches()->set_connected_process_id(77);
    FromChild(pipe, message);
  };
  // c2 names an endpoint that exists but was launched for c1. The next call has the right
  // connection but an endpoint nobody launched. Both are refused, which gives the count of 2.
  end(*second, name);
  end(*first, CreateUuidString());
  EXPECT_TRUE(launcher_.desktopEnds.empty());
  EXPECT_EQ(Count("Refusing to end desktop proxies this connection did not launch"), 2);
  // The connected process id is handed to the launcher together with the endpoint, so the 77 from
  // the message must arrive unchanged.
  end(*first, name);
  using End = std::pair<std::string, uint32_t>;
  EXPECT_EQ(launcher_.desktopEnds, (std::vector<End>{{name, 77u}}));
  // Once only.
  end(*first, name);
  // The first end removed the endpoint from the connection's own set, so repeating it no longer
  // matches and the launcher is not called again.
  EXPECT_EQ(launcher_.desktopEnds.size(), 1u);
}

TEST_F(RtcSessionProxyServerTest, AnonymousViewerGetsADesktopProxyWithoutUser) {
  auto pipe = Session("c1");
  RtcControl::AuthInfo info;
  // Kind 3 is the anonymous logon. No user is filled in, so there is no account that the launch
  // could take from it.
  info.kind = 3;
  info.consoleOnly = true;
  server_->FindSession("c1")->Control()->SendAuthSucceeded(info);
  rtcproto::RtcProxyClientMesg message;
  message.mutable_launch_desktop_proxy()->add_arguments("--desktopproxy");
  message.mutable_launch_desktop_proxy()->add_arguments(CreateUuidString());
  message.mutable_launch_desktop_proxy()->set_user_sid("S-1-5-21-1-2-3-500");
  FromChild(*pipe, message);
  ASSERT_EQ(launcher_.desktopLaunches.size(), 1u);
  // The request named an account, but the user must stay empty: falling back to the requested SID
  // would let an anonymous viewer choose whose desktop proxy is started.
  EXPECT_TRUE(launcher_.desktopLaunches[0].user.user.empty());
  EXPECT_TRUE(launcher_.desktopLaunches[0].relayedFlag);
}

}  // namespace
}  // namespace zarn
