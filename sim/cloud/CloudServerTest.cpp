#include "cloud/CloudServer.h"

#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/Base64.h"
#include "cloud/FrameCodec.h"
#include "cloud/Loopback.h"
#include "cloud/PortMux.h"
#include "cloud/TestPki.h"
#include "viewer/CloudSignalling.h"
#include "viewer/ScriptedPeer.h"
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

// Turns a generated has_...() accessor into a predicate, so one helper serves the waits, the
// standard algorithms and RawClient::SkipTo. The member pointer is captured by value, so the
// predicate may outlive this call.
auto Has(bool (ConnectServerMesg::*has)() const) {
  return [has](const ConnectServerMesg& m) { return (m.*has)(); };
}

class CloudServerTest : public ::testing::Test {
 protected:
  // Runs after the test body, even when an ASSERT ended it early, so a fixture test fails on any
  // recorded violation although its own checks passed. A test that provokes violations on purpose
  // must therefore be a plain TEST with its own server.
  void TearDown() override { EXPECT_THAT(server_.Violations(), IsEmpty()) << server_.Transcript(); }
  // Constructed but not started: each test calls Start() itself and may add accounts before that.
  // GoogleTest builds a new fixture for each test, so faults, connection numbers and violations do
  // not carry over.
  CloudServer server_{CloudOptions{}};
};

TEST_F(CloudServerTest, EnrolsADeviceAndRelaysBetweenItAndAViewer) {
  server_.AddAccount({"ann@zarn.test", "Ann", "Lee", "Blue"});
  const Endpoints ep = server_.Start();

  // No tokens are given, which makes the cloud enrol a new device: it answers with Connected and
  // then hands over one device token. Tests that call EnrolDevice first present that token here
  // instead.
  CloudSignalling device(Client(ep, 2));
  ASSERT_TRUE(device.Open()) << device.Error();
  // Both messages must be in before the checks by index below, which also fix their order.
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
  // The id was chosen by the server, so the test learns it from the subject of the token it was
  // just handed.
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
  // The device holds nothing but its own device token so far, none of Ann's account, so her
  // message is relayed but marked unauthorised.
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
  // Two encodings are nested here: the inner PeerConnectionMesg is framed by FrameCodec, while the
  // ConnectZarnMesg around it is serialised bare a few lines down. The receiving side has to undo
  // them in the same way.
  reply.mutable_peer_signal()->set_data(FrameCodec::Frame(answer));
  zarn::connect::ConnectClientMesg send;
  send.mutable_send()->set_client_id(viewerId);
  send.mutable_send()->set_data(reply.SerializeAsString());
  device.Send(send);
  const auto back = viewer.WaitForMessage(Has(&ConnectServerMesg::has_incomming), kWait);
  ASSERT_TRUE(back);
  // The relay swaps the meaning of client_id: in `send` it names the receiver, in `incomming` the
  // sender. The device addressed viewerId, and the viewer sees the device's id.
  EXPECT_EQ(back->incomming().client_id(), id);
  EXPECT_FALSE(back->incomming().unauthorized());
  EXPECT_FALSE(back->incomming().has_peer_info());
  ASSERT_TRUE(relayed.ParseFromString(back->incomming().data()));
  EXPECT_TRUE(peer.Apply(relayed.peer_signal().data()));
  EXPECT_EQ(peer.Answers().size(), 1u);

  // Once the device holds a token of the viewer's account, the viewer is authorised, and the
  // two see each other's presence.
  zarn::connect::ConnectClientMesg update;
  // The device token is sent along with the account token, which gives the count of 2 in the
  // recorder line awaited next.
  update.mutable_update_tokens()->add_tokens(deviceToken);
  update.mutable_update_tokens()->add_tokens(server_.IssueAccountToken("ann@zarn.test"));
  device.Send(update);
  // The token update and the next offer travel on different connections, so nothing orders them.
  // Without this wait the offer could be relayed before the server has taken in the new tokens,
  // and would still be marked unauthorised.
  ASSERT_TRUE(server_.Rec().WaitForLine(id + ": tokens updated: 2", kWait));
  viewer.SendPeerSignal(id, "conn-2", peer.Offer(false));
  // Counts to two, because the message for conn-1 has already been received and would satisfy a
  // wait for just one.
  ASSERT_TRUE(device.WaitFor(
      [](const auto& all) {
        return std::count_if(all.begin(), all.end(),
                             [](const ConnectServerMesg& m) { return m.has_incomming(); }) == 2;
      },
      kWait));
  const auto all = device.Received();
  // Searches from the end, so it finds the newest relayed message even if others, such as
  // presence, came before or after it.
  const auto second =
      std::find_if(all.rbegin(), all.rend(), Has(&ConnectServerMesg::has_incomming));
  EXPECT_FALSE(second->incomming().unauthorized());
  EXPECT_TRUE(device.Ended() == false);
  const std::optional<DeviceView> view = server_.Device(id);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->online);
  // Counts the device's one relayed answer; its token update is not a send.
  EXPECT_EQ(view->sends.size(), 1u);
}

// The control routes a running service is tried with: a device policy, a revoke-my-access and a
// Wake-on-LAN request from a viewer of an account, and the state dump of what the device
// presented.
TEST_F(CloudServerTest, ControlRoutesReachASignedOnDeviceAndTheStateShowsWhatItPresented) {
  server_.AddAccount({"ann@zarn.test", "Ann", "Lee", ""});
  server_.AddAccount({"bob@zarn.test", "Bob", "Ray", ""});
  const Endpoints ep = server_.Start();
  const DeviceId id = server_.EnrolDevice("dev-ctl");
  zarn::connect::ConnectZarnMesg presence;
  auto* server = presence.mutable_server_list()->add_servers();
  server->set_protocol_name("rtc");
  auto* property = server->add_properties();
  property->set_key("name");
  property->set_value("desk");
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would end there and be empty.
  presence.mutable_server_list()->add_mac_addresses(std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
  // Built here but opened further down, so the first requests meet a device that is enrolled yet
  // offline. It will present its own token and one of Ann's, but none of Bob's, which decides the
  // unauthorised flags below.
  CloudSignalling device(
      Client(ep, 2, {server_.DeviceToken(id), server_.IssueAccountToken("ann@zarn.test")},
             FrameCodec::Frame(presence)));
  httplib::Client web("127.0.0.1", ep.webPort);
  // Gives -1 when no HTTP answer came at all, which matches none of the expected codes, so a
  // transport failure shows up as a failed comparison.
  const auto status = [&](const std::string& path) {
    auto result = web.Get(path.c_str());
    return result ? result->status : -1;
  };

  // Offline: a relay cannot reach it, a policy waits for its sign-on.
  EXPECT_EQ(status("/_sim/revoke-my-access?device=dev-ctl&email=ann@zarn.test"), 409);
  zarn::connect::ConnectDeviceConfig config;
  config.set_config_name("Kiosk fleet");
  config.set_rtc_local_server(true);
  // The config travels as bare serialised bytes, without a frame, in URL-safe Base64, since '+'
  // and '/' of the plain alphabet have meanings of their own in a URL. The answer is 200 although
  // the device is offline: the push is kept.
  EXPECT_EQ(status("/_sim/device-config?device=dev-ctl&config=" +
                   Base64UrlEncode(config.SerializeAsString())),
            200);
  ASSERT_TRUE(device.Open()) << device.Error();
  auto pushed = device.WaitForMessage(Has(&ConnectServerMesg::has_device_config), kWait);
  ASSERT_TRUE(pushed) << server_.Transcript();
  EXPECT_EQ(pushed->device_config().config().config_name(), "Kiosk fleet");
  EXPECT_TRUE(pushed->device_config().config().rtc_local_server());

  // Online: each request arrives as the relay would bring it from a viewer of that account.
  const auto relayed = [&](const std::string& path, bool unauthorized) {
    auto result = web.Get(path.c_str());
    EXPECT_TRUE(result && result->status == 200) << path;
    // ASSERT macros cannot be used in a lambda that returns a value, so failures are noted with
    // EXPECT and an empty message is returned. The caller's has_...() or size check then fails
    // too, without reading through a null result.
    if (!result) return zarn::connect::ConnectZarnMesg();
    // The route answers with the client id of the virtual viewer it used. Matching on that id
    // picks out the message of this very request, not one left from an earlier call. The id is
    // copied into the predicate.
    const auto incoming = device.WaitForMessage(
        [from = result->body](const ConnectServerMesg& m) {
          return m.has_incomming() && m.incomming().client_id() == from;
        },
        kWait);
    EXPECT_TRUE(incoming) << path;
    zarn::connect::ConnectZarnMesg message;
    if (!incoming) return message;
    EXPECT_EQ(incoming->incomming().unauthorized(), unauthorized) << path;
    EXPECT_EQ(incoming->incomming().peer_info().ip_address(), "127.0.0.1");
    EXPECT_TRUE(message.ParseFromString(incoming->incomming().data())) << path;
    return message;
  };
  EXPECT_TRUE(relayed("/_sim/revoke-my-access?device=dev-ctl&email=ann@zarn.test", false)
                  .has_revoke_my_access());
  // Bob has an account, so the request is accepted and relayed, but the device holds no token of
  // his and the message arrives unauthorised.
  EXPECT_TRUE(relayed("/_sim/revoke-my-access?device=dev-ctl&email=bob@zarn.test", true)
                  .has_revoke_my_access());
  // Covers both accepted spellings of a MAC address, with colons and mixed case and as twelve bare
  // hex digits. Each becomes six raw bytes, in the order of the query.
  const auto wol = relayed(
      "/_sim/wol?device=dev-ctl&email=ann@zarn.test&mac=00:1A:2b:3c:4d:5e&mac=a0b1c2d3e4f5", false);
  ASSERT_EQ(wol.send_wol().mac_addresses_size(), 2);
  EXPECT_EQ(wol.send_wol().mac_addresses(0), std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
  EXPECT_EQ(wol.send_wol().mac_addresses(1), std::string("\xa0\xb1\xc2\xd3\xe4\xf5", 6));

  // Removal, and the requests that are refused.
  EXPECT_EQ(status("/_sim/device-config?device=dev-ctl&remove=1"), 200);
  EXPECT_TRUE(device.WaitForMessage(
      [](const ConnectServerMesg& m) {
        return m.has_device_config() && m.device_config().remove();
      },
      kWait));
  // An unknown device or account gives 404, a missing or malformed parameter 400. %21%21 is "!!",
  // which is not Base64; the two 0xff bytes do decode, but as protobuf they are a tag that never
  // ends. The bad MAC addresses have five bytes, seven bytes and a pair that is not hex.
  const std::pair<std::string, int> refused[] = {
      {"/_sim/device-config?device=nobody&remove=1", 404},
      {"/_sim/device-config?device=dev-ctl&config=%21%21", 400},
      {"/_sim/device-config?device=dev-ctl&config=" + Base64UrlEncode("\xff\xff"), 400},
      {"/_sim/revoke-my-access?device=dev-ctl", 400},
      {"/_sim/revoke-my-access?device=dev-ctl&email=eve@zarn.test", 404},
      {"/_sim/wol?device=dev-ctl&email=ann@zarn.test", 400},
      {"/_sim/wol?device=dev-ctl&email=ann@zarn.test&mac=00:1a:2b:3c:4d", 400},
      {"/_sim/wol?device=dev-ctl&email=ann@zarn.test&mac=00:1a:2b:3c:4d:5e:6f", 400},
      {"/_sim/wol?device=dev-ctl&email=ann@zarn.test&mac=00:1a:2b:3c:4d:zz", 400},
  };
  for (const auto& [path, expected] : refused) EXPECT_EQ(status(path), expected) << path;

  // The state: presence decoded, tokens as claims with their standing, never their texts.
  auto dump = web.Get("/_sim/state");
  ASSERT_TRUE(dump);
  const nlohmann::json state = nlohmann::json::parse(dump->body);
  const nlohmann::json& view = state["deviceViews"]["dev-ctl"];
  EXPECT_EQ(view["online"], true);
  EXPECT_EQ(view["presence"]["macAddresses"], nlohmann::json::array({"00:1a:2b:3c:4d:5e"}));
  EXPECT_EQ(view["presence"]["servers"][0]["protocol"], "rtc");
  EXPECT_EQ(view["presence"]["servers"][0]["properties"]["name"], "desk");
  // The tokens are listed in the order the device presented them: its own first, then Ann's.
  ASSERT_EQ(view["tokens"].size(), 2u);
  EXPECT_EQ(view["tokens"][0]["typ"], "device");
  EXPECT_EQ(view["tokens"][0]["sub"], "dev-ctl");
  EXPECT_EQ(view["tokens"][0]["status"], "valid");
  EXPECT_EQ(view["tokens"][1]["email"], "ann@zarn.test");
  EXPECT_EQ(view["tokens"][1]["status"], "valid");
  // The token's text is looked for in the whole dump, not just in the device's view, so a leak
  // under any other key would fail as well.
  EXPECT_EQ(dump->body.find(server_.DeviceToken(id)), std::string::npos);
}

// Uses its own server instead of the fixture, whose TearDown would reject the violations provoked
// here.
TEST(CloudServerViolationTest, SecondConnectAndEarlyPresenceAreRecorded) {
  CloudServer server{CloudOptions{}};
  const Endpoints ep = server.Start();
  CloudSignallingOptions options = Client(ep, 2);
  // Keeps the helper from sending its own Connect, so that this test decides which message goes
  // first.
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
  // The second Connect is the last message sent, and messages of one connection arrive in order,
  // so once this line is there the violations of the earlier message have been recorded too.
  ASSERT_TRUE(server.Rec().WaitForLine("second connect", kWait)) << server.Transcript();
  EXPECT_TRUE(device.WaitForMessage(Has(&ConnectServerMesg::has_connected), kWait));
  const auto violations = server.Violations();
  EXPECT_THAT(violations, Contains(Field(&Violation::what, "presence_info before connected")));
  EXPECT_THAT(violations,
              Contains(Field(&Violation::what, "first message is presence_info, not connect")));
  // The early presence counts twice, once for coming before Connected and once for being the first
  // message, and the second Connect adds the third.
  EXPECT_EQ(violations.size(), 3u) << server.Transcript();
}

TEST_F(CloudServerTest, CloseAfterConnectedIsCloseCodeThenEndOfStream) {
  const Endpoints ep = server_.Start();
  const DeviceId id = server_.EnrolDevice("dev-close");
  FaultRule rule;
  rule.trigger = FaultTrigger::Connected;
  rule.action = FaultAction::Close;
  rule.closeCode = 2;
  rule.closeText = "auth";
  // Must be added before the device opens, because the rule fires on the Connected of that
  // sign-on. Its close code 2 reaches the client as AuthError.
  server_.Faults().Add(rule);
  CloudSignalling device(Client(ep, 2, {server_.DeviceToken(id)}));
  ASSERT_TRUE(device.Open());
  ASSERT_TRUE(device.WaitForEnd(kWait));
  const auto all = device.Received();
  // Exactly two: Connected still goes out, then Close. The device presents a token it already has,
  // so no token update comes in between.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].has_connected());
  ASSERT_TRUE(all[1].has_close());
  EXPECT_EQ(all[1].close().reason(), zarn::connect::ConnectServerMesgClose::AuthError);
  EXPECT_EQ(all[1].close().message(), "auth");
}

TEST_F(CloudServerTest, AcceptFaultsKeepOrDropTheConnection) {
  const Endpoints ep = server_.Start();
  const DeviceId id = server_.EnrolDevice("dev-faults");
  FaultRule close;
  close.trigger = FaultTrigger::Accept;
  close.action = FaultAction::AcceptThenClose;
  close.nthConnection = 1;
  server_.Faults().Add(close);
  // Copies the first rule to keep its Accept trigger, then changes the action and the connection
  // number, so the two rules hit connections 1 and 2 in turn.
  FaultRule silent = close;
  silent.action = FaultAction::Silent;
  silent.nthConnection = 2;
  server_.Faults().Add(silent);
  FaultRule withhold;
  // Has no connection number, but needs a Connect message to fire. The first connection is closed
  // on accept and the second is silent, so the third one meets it.
  withhold.trigger = FaultTrigger::Connect;
  withhold.action = FaultAction::WithholdConnected;
  server_.Faults().Add(withhold);

  CloudSignalling closed(Client(ep, 2, {server_.DeviceToken(id)}));
  ASSERT_TRUE(closed.Open());
  EXPECT_TRUE(closed.WaitForEnd(kWait));
  EXPECT_TRUE(closed.Received().empty());

  CloudSignalling quiet(Client(ep, 2, {server_.DeviceToken(id)}));
  ASSERT_TRUE(quiet.Open());
  // Confirms that `quiet` was taken as connection 2 before another one is opened.
  ASSERT_TRUE(server_.Rec().WaitForLine("fault: silent #2", kWait));

  // The third connection signs on as far as Connect; Connected is withheld.
  CloudSignalling withheld(Client(ep, 2, {server_.DeviceToken(id)}));
  ASSERT_TRUE(withheld.Open());
  ASSERT_TRUE(server_.Rec().WaitForLine("fault: Connected withheld", kWait));
  EXPECT_TRUE(withheld.Received().empty());
  // Checked last, when the other faults have run: both connections got no message, yet the server
  // must have left them open.
  EXPECT_FALSE(quiet.Ended());
  EXPECT_FALSE(withheld.Ended());
}

TEST_F(CloudServerTest, HeldRelayGoesOutWhenTheGateOpens) {
  const Endpoints ep = server_.Start();
  server_.AddAccount({"ann@zarn.test", "Ann", "Lee", ""});
  const DeviceId id = server_.EnrolDevice("dev-gate");
  CloudSignalling device(Client(ep, 2, {server_.DeviceToken(id)}));
  ASSERT_TRUE(device.Open());
  // The device has to be signed on before the viewer sends, so that the gate is what keeps the
  // message from it and not its absence.
  ASSERT_TRUE(server_.WaitForSignOn(id, kWait));
  FaultRule hold;
  hold.trigger = FaultTrigger::Relay;
  hold.action = FaultAction::Hold;
  hold.gate = "relay";
  // The rule is bound to the receiving device, although it is the viewer who sends.
  hold.client = id;
  server_.Faults().Add(hold);
  server_.Faults().Hold("relay");
  CloudSignalling viewer(Client(ep, 1, {server_.IssueAccountToken("ann@zarn.test")}));
  ASSERT_TRUE(viewer.Open());
  ASSERT_TRUE(viewer.WaitForMessage(Has(&ConnectServerMesg::has_connected), kWait));
  viewer.SendPeerSignal(id, "c-1", "x");
  // Shows that the server has handled the viewer's message. Without this wait the next check could
  // pass merely because nothing had reached the server yet.
  ASSERT_TRUE(server_.Rec().WaitForLine("relay v-", kWait));
  EXPECT_FALSE(device.WaitForMessage(Has(&ConnectServerMesg::has_incomming), 0ms));
  server_.Faults().Release("relay");
  EXPECT_TRUE(device.WaitForMessage(Has(&ConnectServerMesg::has_incomming), kWait));
}

// A signalling client on a bare socket, to see the bytes as they arrive.
class RawClient {
 public:
  // A failed socket() leaves fd_ at -1, connect() then fails as well, and the caller sees both
  // through Connected(). Port and address have to be in network byte order.
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const zarn::connect::ConnectClientMesg& message) {
    const std::string bytes = FrameCodec::Frame(message);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A short write counts as a failure and is not resumed. ASSERT
    // leaves just this function, so the caller carries on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Up to `n` bytes, as many as arrive within `timeout`.
  std::string Read(size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    // The deadline is fixed once, so the timeout covers the whole call and not each recv.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is clamped at 0 because poll takes a negative timeout as "wait for
      // ever". With 0 it still reports bytes that have already arrived, so Read(1, 0ms) is a look
      // at the socket without waiting.
      if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) break;
      char buffer[256];
      // Asks for no more than is still missing, so bytes after the first `n` stay in the socket
      // for the next call. A result of 0 is the end of the stream and a negative one an error;
      // both end the loop, and what was read so far is returned.
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, size_t(got));
    }
    return out;
  }
  // The next whole message, read byte by byte so that nothing after it is taken.
  std::optional<ConnectServerMesg> Next() {
    std::string frame;
    // Tries to decode what it has, starting with an empty buffer, and adds one byte for as long as
    // the frame is neither complete nor malformed. Each byte may take up to kWait, so a slow
    // message can take longer than that in total. A timeout, the end of the stream and a broken
    // frame all give nullopt.
    for (;;) {
      const FrameCodec::Read read = FrameCodec::Next(frame);
      if (read.status == FrameCodec::Status::Complete) {
        ConnectServerMesg message;
        if (!message.ParseFromArray(read.body.data(), int(read.body.size()))) return std::nullopt;
        return message;
      }
      if (read.status == FrameCodec::Status::Malformed) return std::nullopt;
      const std::string byte = Read(1, kWait);
      if (byte.empty()) return std::nullopt;
      frame += byte;
    }
  }
  // The messages up to and including the first one `match` accepts.
  bool SkipTo(const std::function<bool(const ConnectServerMesg&)>& match) {
    // Messages that do not match are consumed and lost. The loop ends with false as soon as Next()
    // yields nothing.
    while (const auto message = Next()) {
      if (match(*message)) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

zarn::connect::ConnectClientMesg PingMessage() {
  zarn::connect::ConnectClientMesg ping;
  // Ping carries no fields here; the mutable_ call alone marks it as present, and without it
  // has_ping() would be false.
  ping.mutable_ping();
  return ping;
}

TEST_F(CloudServerTest, ByteByByteFrameGoesOutOneByteEachTimeTheGateOpens) {
  const Endpoints ep = server_.Start();
  const DeviceId id = server_.EnrolDevice("dev-steps");
  RawClient client(ep.cloudPort);
  ASSERT_TRUE(client.Connected());
  zarn::connect::ConnectClientMesg connect;
  connect.mutable_connect()->mutable_client_info()->set_client_type(
      zarn::connect::ClientInfo::Connect);
  connect.mutable_connect()->add_tokens(server_.DeviceToken(id));
  client.Send(connect);
  ASSERT_TRUE(client.SkipTo(Has(&ConnectServerMesg::has_connected)));
  // A round trip to drain the connection: the answer comes after whatever the server sent
  // following Connected, so once it has been read nothing older is left to be mistaken for a byte
  // of the stepped frame.
  client.Send(PingMessage());
  ASSERT_TRUE(client.SkipTo(Has(&ConnectServerMesg::has_ping)));

  ConnectServerMesg good;
  good.mutable_presence()->set_client_id("d-peer");
  good.mutable_presence()->set_online(false);
  const std::string frame = FrameCodec::Frame(good);
  FaultRule rule;
  rule.trigger = FaultTrigger::Ping;
  rule.action = FaultAction::SendByteByByte;
  rule.gate = "step";
  // The rule holds the finished bytes of the frame, so each step below can be compared with the
  // byte at the same position.
  rule.bytes = frame;
  server_.Faults().Add(rule);
  client.Send(PingMessage());
  ASSERT_TRUE(server_.Rec().WaitForLine("one per opening of gate step", kWait))
      << server_.Transcript();

  // Nothing before the first step, then exactly one byte per step; the answer to the Ping,
  // sent meanwhile, waits behind the last byte.
  EXPECT_EQ(client.Read(1, 0ms), "");
  for (size_t i = 0; i < frame.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    // The test never holds the gate itself: the fault does, and closes it again after each
    // opening. Releasing it before it is held again could lose a step, hence the check.
    ASSERT_TRUE(server_.Faults().IsHeld("step"));
    server_.Faults().Release("step");
    EXPECT_EQ(client.Read(1, kWait), frame.substr(i, 1));
    // Skipped after the last byte, because the waiting answer to the Ping may follow at once and
    // there would be something to read.
    if (i + 1 < frame.size()) {
      EXPECT_EQ(client.Read(1, 0ms), "");
    }
  }
  EXPECT_FALSE(server_.Faults().IsHeld("step"));
  const auto pong = client.Next();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->has_ping());
}

TEST_F(CloudServerTest, BrokenPresencesReachTheClientThroughARawFault) {
  const Endpoints ep = server_.Start();
  const DeviceId id = server_.EnrolDevice("dev-presence");
  FaultRule rule;
  rule.trigger = FaultTrigger::Connected;
  rule.action = FaultAction::SendRaw;
  // Two frames back to back in one write; the client has to split them itself.
  rule.bytes = FrameCodec::PresenceMissingRequired("d-a") + FrameCodec::PresenceShortMacs("d-b");
  server_.Faults().Add(rule);
  CloudSignalling device(Client(ep, 2, {server_.DeviceToken(id)}));
  ASSERT_TRUE(device.Open());
  const auto both = [](const auto& all) {
    return std::count_if(all.begin(), all.end(), Has(&ConnectServerMesg::has_presence)) == 2;
  };
  ASSERT_TRUE(device.WaitFor(both, kWait)) << server_.Transcript();
  std::vector<ConnectServerMesg> presences;
  for (const auto& message : device.Received()) {
    // The wait above has seen exactly two presences, so the indexes 0 and 1 used below exist, in
    // the order in which the frames were joined.
    if (message.has_presence()) presences.push_back(message);
  }
  // Byte for byte what the builders made, and the connection still answers.
  EXPECT_EQ(FrameCodec::Frame(presences[0]), FrameCodec::PresenceMissingRequired("d-a"));
  // The parsed message is framed again and compared with the builder's output, which shows that
  // its short addresses survived the trip unchanged.
  EXPECT_EQ(FrameCodec::Frame(presences[1]), FrameCodec::PresenceShortMacs("d-b"));
  device.Send(PingMessage());
  EXPECT_TRUE(device.WaitForMessage(Has(&ConnectServerMesg::has_ping), kWait));
}

// Builds the JSON body of an events upload: one framed ConnectClientMesg with an event per id, in
// Base64 under "connectevent". The connection id is derived from the event id, "11223344" giving
// "c-11223344", so a test can tell later which events were stored.
std::string EventsBody(const std::vector<std::string>& ids) {
  zarn::connect::ConnectClientMesg message;
  for (const std::string& id : ids) {
    auto* event = message.add_events();
    event->mutable_header()->set_event_id(id);
    event->mutable_header()->set_time_ms(1);
    event->mutable_connection_closed()->set_connection_id("c-" + id);
  }
  return nlohmann::json{{"connectevent", Base64Encode(FrameCodec::Frame(message))}}.dump();
}

TEST(CloudServerRestTest, EndpointsCheckBearersAndRecordRawPaths) {
  CloudServer server{CloudOptions{}};
  server.AddAccount({"ann@zarn.test", "Ann", "Lee", ""});
  const Endpoints ep = server.Start();
  const DeviceId id = server.EnrolDevice("dev-rest");
  const httplib::Headers bearer = {{"Authorization", "Bearer " + server.DeviceToken(id)}};
  httplib::Client client("127.0.0.1", ep.cloudPort);

  auto events = client.Post("/v1/connect/events", bearer, EventsBody({"0a0b0c0d", "11223344"}),
                            "application/json");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 200);
  EXPECT_EQ(nlohmann::json::parse(events->body)["ack"],
            nlohmann::json::array({"0a0b0c0d", "11223344"}));
  ASSERT_EQ(server.Rest().Events().size(), 2u);
  EXPECT_EQ(server.Rest().Events()[1].connection_closed().connection_id(), "c-11223344");

  // The same request without a bearer: it is refused with 401, its event is not stored, so the
  // count stays at 2, and a violation is recorded. That is why this test does not use the fixture.
  auto unauthorised =
      client.Post("/v1/connect/events", EventsBody({"55667788"}), "application/json");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  EXPECT_EQ(server.Rest().Events().size(), 2u);
  EXPECT_THAT(server.Violations(),
              Contains(Field(&Violation::what, "events without a valid bearer")));

  // An invitation code with a slash: the raw path is kept, the code is decoded.
  server.CreateInvite("a/b", "ann@zarn.test");
  // The device has to be signed on before the redeem: the HTTP answer gives the status, while the
  // account token arrives as AuthCompleted on the signalling connection.
  CloudSignalling device(Client(ep, 2, {server.DeviceToken(id)}));
  ASSERT_TRUE(device.Open());
  ASSERT_TRUE(server.WaitForSignOn(id, kWait));
  const std::string redeemBody =
      nlohmann::json{{"quelmId", id}, {"state", "s-1"}, {"deviceName", "Desk"}}.dump();
  // %2F keeps the slash inside one path segment. The invitation is found under the decoded "a/b",
  // while the request is recorded under the path as it was sent. The state "s-1" from the body
  // comes back in AuthCompleted.
  auto redeem = client.Post("/v1/invite/redeem/a%2Fb", bearer, redeemBody, "application/json");
  ASSERT_TRUE(redeem);
  EXPECT_EQ(redeem->status, 200);
  ASSERT_TRUE(server.Rest().WaitForRequest("/v1/invite/redeem/a%2Fb", 1, kWait));
  const auto completed = device.WaitForMessage(Has(&ConnectServerMesg::has_auth_completed), kWait);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->auth_completed().state(), "s-1");
  EXPECT_EQ(completed->auth_completed().peer_info().email(), "ann@zarn.test");
  TokenClaims claims;
  EXPECT_EQ(server.Dir().Mint().Check(completed->auth_completed().token(), &claims),
            TokenCheck::Valid);
  EXPECT_EQ(claims.email, "ann@zarn.test");
  auto unknown = client.Post("/v1/invite/redeem/zzz", bearer, redeemBody, "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // A scripted answer replaces the default one.
  server.Rest().Script(
      "/v1/connect/events",
      {.status = 500, .body = "{}", .headers = {}, .redirects = {}, .holdGate = {}, .times = 1});
  auto scripted = client.Post("/v1/connect/events", bearer, EventsBody({"99"}), "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 500);
  // Still just the one from the missing bearer: neither the unknown code nor the scripted 500
  // counts as a violation.
  EXPECT_EQ(server.Violations().size(), 1u) << server.Transcript();
}

// A diagnostics upload is kept for the caller, who fetches it back through the control port.
TEST(CloudServerRestTest, KeptUploadsAreServedByTheControlRoute) {
  CloudServer server{CloudOptions{}};
  const Endpoints ep = server.Start();
  const DeviceId id = server.EnrolDevice("dev-diag");
  const httplib::Headers bearer = {{"Authorization", "Bearer " + server.DeviceToken(id)}};
  httplib::Client client("127.0.0.1", ep.cloudPort);
  // 4 + 18 = 22 bytes, the size of an empty ZIP archive. The zeros are added as a counted string,
  // since a literal would be cut at the first one. The nonce appended on upload makes the two
  // bodies differ.
  const std::string zip("PK\x05\x06" + std::string(18, '\0'));
  for (const char* nonce : {"n-1", "n-2"}) {
    auto upload = client.Post((std::string("/v1/connect/diagnostics/upload/") + nonce).c_str(),
                              bearer, zip + nonce, "application/octet-stream");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200);
  }

  httplib::Client web("127.0.0.1", ep.webPort);
  // With an id the route serves that upload, without one the latest, here n-2.
  const std::pair<std::string, std::string> cases[] = {{"/_sim/upload?id=n-1", zip + "n-1"},
                                                       {"/_sim/upload", zip + "n-2"}};
  for (const auto& [path, body] : cases) {
    auto kept = web.Get(path.c_str());
    ASSERT_TRUE(kept) << path;
    EXPECT_EQ(kept->status, 200) << path;
    EXPECT_EQ(kept->body, body) << path;
  }
  auto unknown = web.Get("/_sim/upload?id=n-3");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(server.Violations(), IsEmpty()) << server.Transcript();
}

TEST(CloudServerRestTest, ScriptedRedirectsAndAcknowledgementPolicies) {
  CloudServer server{CloudOptions{}};
  const Endpoints ep = server.Start();
  const DeviceId id = server.EnrolDevice("dev-ack");
  const httplib::Headers bearer = {{"Authorization", "Bearer " + server.DeviceToken(id)}};
  httplib::Client client("127.0.0.1", ep.cloudPort);

  server.Rest().SetAckPolicy(AckPolicy::FirstN, 1);
  auto first =
      client.Post("/v1/connect/events", bearer, EventsBody({"a1", "a2"}), "application/json");
  ASSERT_TRUE(first);
  // The policy limits what is acknowledged, not what is stored: a2 is missing from the answer but
  // still counts among the three events checked further down, with a1 and b1.
  EXPECT_EQ(nlohmann::json::parse(first->body)["ack"], nlohmann::json::array({"a1"}));
  server.Rest().SetAckPolicy(AckPolicy::AsObject);
  auto object = client.Post("/v1/connect/events", bearer, EventsBody({"b1"}), "application/json");
  ASSERT_TRUE(object);
  EXPECT_TRUE(nlohmann::json::parse(object->body)["ack"].is_object());
  EXPECT_EQ(server.Rest().Events().size(), 3u);

  // Two redirects, then the final answer with its own headers.
  server.Rest().Script("/v1/shorturl", {.status = 299,
                                        .body = R"({"id":"x"})",
                                        .headers = {{"X-Final", "1"}},
                                        .redirects = {"/hop/1", "/hop/2"},
                                        .holdGate = {},
                                        .times = 1});
  // A request closed without an answer.
  FaultRule drop;
  drop.trigger = FaultTrigger::Rest;
  drop.kind = "/v1/connect/events";
  drop.action = FaultAction::Fin;
  server.Faults().Add(drop);
  // A connection of its own, so that the drop does not disturb `client`, which is used again for
  // the redirects.
  httplib::Client once("127.0.0.1", ep.cloudPort);
  auto dropped = once.Post("/v1/connect/events", bearer, EventsBody({"c1"}), "application/json");
  EXPECT_FALSE(dropped);
  // Unchanged, so the dropped request was closed before its event c1 was stored.
  EXPECT_EQ(server.Rest().Events().size(), 3u);

  // Lets the client walk through /hop/1 and /hop/2 by itself; the scripted status and header are
  // then those of the last answer.
  client.set_follow_location(true);
  auto redirected = client.Post("/v1/shorturl", R"({"url":"x"})", "application/json");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 299);
  EXPECT_EQ(redirected->get_header_value("X-Final"), "1");
  ASSERT_TRUE(server.Rest().WaitForRequest("/hop/2", 1, kWait));
  EXPECT_THAT(server.Violations(), IsEmpty()) << server.Transcript();
}

TEST(CloudServerRestTest, CloseWithoutAnswerHitsTheScriptedRequestOfAKeptAliveConnection) {
  for (const FaultAction action : {FaultAction::Fin, FaultAction::Rst}) {
    SCOPED_TRACE(action == FaultAction::Fin ? "FIN" : "RST");
    // A new server for each action, so that connection numbers start at 1 again and the "accept
    // #2" check below has the same meaning both times.
    CloudServer server{CloudOptions{}};
    const Endpoints ep = server.Start();
    const DeviceId id = server.EnrolDevice("dev-keep");
    const httplib::Headers bearer = {{"Authorization", "Bearer " + server.DeviceToken(id)}};
    httplib::Client client("127.0.0.1", ep.cloudPort);
    client.set_keep_alive(true);

    auto first = client.Post("/v1/connect/events", bearer, EventsBody({"k1"}), "application/json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // Added after the first request has been answered, so the rule strikes the second one, on a
    // connection that has already worked.
    FaultRule drop;
    drop.trigger = FaultTrigger::Rest;
    drop.kind = "/v1/connect/events";
    drop.action = action;
    server.Faults().Add(drop);
    // The second request of the same connection is the one closed without an answer.
    auto second = client.Post("/v1/connect/events", bearer, EventsBody({"k2"}), "application/json");
    EXPECT_FALSE(second);
    ASSERT_TRUE(server.Rec().WaitForLine("closed without an answer", kWait));
    // No second accept up to here means that k2 went out on the kept-alive connection and was not
    // sent again on a new one.
    EXPECT_FALSE(server.Rec().WaitForLine("accept #2", 0ms)) << server.Transcript();
    // The rule was used up by k2, so this request is answered, and the stored events are k1 and
    // k3.
    auto third = client.Post("/v1/connect/events", bearer, EventsBody({"k3"}), "application/json");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200);
    ASSERT_EQ(server.Rest().Events().size(), 2u);
    EXPECT_EQ(server.Rest().Events()[1].connection_closed().connection_id(), "c-k3");
    EXPECT_THAT(server.Violations(), IsEmpty()) << server.Transcript();
  }
}

TEST(CloudServerTlsTest, OneTlsPortServesRestAndSignalling) {
  const TestPki& pki = TestPki::Shared();
  CloudOptions options;
  options.tls = pki.Files();
  CloudServer server(options);
  const Endpoints ep = server.Start();
  EXPECT_TRUE(ep.tls);
  EXPECT_EQ(ep.restBaseUrl, "https://127.0.0.1:" + std::to_string(ep.cloudPort));

  // The server's certificate is checked against the test CA and the name "localhost", so the
  // request succeeds only if both fit.
  httplib::SSLClient client("localhost", ep.cloudPort);
  client.set_ca_cert_path(pki.CaFile().c_str());
  client.enable_server_certificate_verification(true);
  const std::string url = "collab#quelmid=d-1&authcode=abc123&rtcv2=1";
  auto shortUrl =
      client.Post("/v1/shorturl", nlohmann::json{{"url", url}}.dump(), "application/json");
  ASSERT_TRUE(shortUrl) << httplib::to_string(shortUrl.error());
  ASSERT_EQ(shortUrl->status, 200);
  const nlohmann::json answer = nlohmann::json::parse(shortUrl->body);
  EXPECT_EQ(answer["url"], url);
  EXPECT_EQ(answer["expiresinsec"], 7200);
  const std::string shortLink = answer["shorturl"];
  // rfind with position 0 looks at the start alone, which makes this a test for the prefix. The +1
  // below then skips the slash before the letters.
  ASSERT_EQ(shortLink.rfind(ep.webUrl + "/", 0), 0u) << shortLink;
  const std::string letters = shortLink.substr(ep.webUrl.size() + 1);
  EXPECT_THAT(letters, ::testing::MatchesRegex("[a-z]{9}"));

  // The short link (also in its display form with dashes) leads to the collab page.
  httplib::Client web("127.0.0.1", ep.webPort);
  // For the letters "abcdefghi" the two paths are /abcdefghi and /abc-def-ghi, and both must lead
  // to the same page.
  for (const std::string& path :
       {"/" + letters,
        "/" + letters.substr(0, 3) + "-" + letters.substr(3, 3) + "-" + letters.substr(6)}) {
    auto redirect = web.Get(path.c_str());
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->get_header_value("Location"), ep.webUrl + "/" + url);
  }

  // Uses the same port as the HTTPS requests above: the server tells the two protocols apart after
  // the TLS handshake.
  CloudSignallingOptions signalling = Client(ep, 2);
  signalling.host = "localhost";
  signalling.tls = true;
  signalling.caFile = pki.CaFile();
  CloudSignalling device(signalling);
  ASSERT_TRUE(device.Open()) << device.Error();
  EXPECT_TRUE(device.WaitForMessage(Has(&ConnectServerMesg::has_connected), kWait));

  // A viewer that does not trust the server's CA never gets that far.
  CloudOptions untrusted;
  // The client still trusts the usual test CA while this server's certificate comes from another
  // one, so Open() itself fails.
  untrusted.tls = pki.Files(ServerCert::UnknownCa);
  CloudServer other(untrusted);
  CloudSignallingOptions refused = Client(other.Start(), 1);
  refused.host = "localhost";
  refused.tls = true;
  refused.caFile = pki.CaFile();
  CloudSignalling viewer(refused);
  EXPECT_FALSE(viewer.Open());
  EXPECT_THAT(server.Violations(), IsEmpty()) << server.Transcript();
}

// A case without a kind means that the bytes seen so far do not decide yet: "POS" may still become
// "POST ", and an empty buffer may become anything. A method counts only with the space after it,
// so "GETX" is signalling. 'G' is 0x47, or 71, and could begin "GET " or a frame of that length;
// the 0x0a after it settles it.
TEST(CloudServerMuxTest, SniffsMethodTokensOnly) {
  struct Case {
    std::string bytes;
    std::optional<PortMux::Kind> kind;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", PortMux::Kind::Http},
      {"POST ", PortMux::Kind::Http},
      {"POS", std::nullopt},
      {"P", std::nullopt},
      {"", std::nullopt},
      {"GETX", PortMux::Kind::Signalling},
      // A frame of 71 bytes ('G') whose first tag is field 1, wire type 2.
      {std::string("G\x0a", 2), PortMux::Kind::Signalling},
      {std::string("\x05\x0a\x03", 3), PortMux::Kind::Signalling},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortMux::Sniff(c.bytes), c.kind) << c.bytes;
  }
}

TEST(CloudServerBindTest, RefusesAddressesBeyondLoopbackOutsideANamespace) {
  if (InTestNetNamespace()) GTEST_SKIP() << "any address is allowed inside a test namespace";
  CloudOptions options;
  options.bind = "0.0.0.0";
  CloudServer server(options);
  // The constructor accepts the options as they are; the address is judged in Start(), which
  // throws.
  EXPECT_THROW(server.Start(), std::runtime_error);
}

}  // namespace
}  // namespace cloud::sim
