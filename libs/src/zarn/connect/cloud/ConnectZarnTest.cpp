#include "zarn/connect/cloud/ConnectZarn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/CloudServer.h"
#include "cloud/TestPki.h"
#include "cloud/TestProxy.h"
#include "rtc/NetSim.h"
#include "rtc/ThreadSim.h"
#include "viewer/CloudSignalling.h"
#include "win32/SimCore.h"
#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/cloud/CloudPeerPolicyFilter.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

namespace zarn {
namespace {

using cloud::sim::CloudOptions;
using cloud::sim::CloudServer;
using cloud::sim::FaultAction;
using cloud::sim::FaultRule;
using cloud::sim::FaultTrigger;
using cloud::sim::ServerCert;
using cloud::sim::TestPki;
using cloud::viewer::CloudSignalling;
using cloud::viewer::CloudSignallingOptions;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kWait{10};
const std::string kOwner = "connect_server";
const std::string kComponent = kOwner + ".connect";

int64_t ManualMillis() { return static_cast<int64_t>(TimeVal::Now().ToMilliseconds()); }

// Waits for things that happen on other threads: each is recorded as a text.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // Entries that are `text` or, when `prefix`, start with it.
  size_t Count(const std::string& text, bool prefix = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(text, prefix);
  }
  bool WaitFor(const std::string& text, size_t count = 1, bool prefix = false) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return CountLocked(text, prefix) >= count; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  size_t CountLocked(const std::string& text, bool prefix) const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
      return prefix ? e.rfind(text, 0) == 0 : e == text;
    }));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The log lines of the components under the owner's, as the client wrote them.
class LogJournal : public Logger::LogSink {
 public:
  void Write(const Logger::LogEntry& entry) override {
    if (entry.component.rfind(kOwner, 0) == 0) {
      all.Add(std::string(entry.Message()));
    } else if (entry.component == "wrtc" || entry.component == "net.cert") {
      others.Add(entry.component + ": " + std::string(entry.Message()));
    }
  }
  size_t Count(const std::string& line) {
    test::CapturingLogSink::Flush();
    return all.Count(line);
  }
  Journal all;
  Journal others;  // the TLS layer and the certificate checks
};

// The client's sigslot signals, as texts.
class Events : public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  explicit Events(ConnectZarn& client) {
    client.SignalSignedOn.connect(this, &Events::OnSignedOn);
    client.SignalConnecting.connect(this, &Events::OnConnecting);
    client.SignalDisconnected.connect(this, &Events::OnDisconnected);
    client.SignalPeerMesg.connect(this, &Events::OnPeerMesg);
    client.WakeOnLanRequested.connect([this](std::vector<MacAddress> addresses) {
      std::string text = "wol";
      for (const auto& a : addresses) text += ":" + std::to_string(a.bytes()[5]);
      journal.Add(text);
    });
  }
  Journal journal;

 private:
  void OnSignedOn() { journal.Add("signedon"); }
  void OnConnecting() { journal.Add("connecting"); }
  void OnDisconnected(int reason, int error) {
    journal.Add("disconnected:" + std::to_string(reason) + ":" + std::to_string(error));
  }
  void OnPeerMesg(const ConnectInterface::PeerMesg& m) {
    journal.Add("peer:" + m.peerId + ":" + m.connectionId + ":" + m.data);
  }
};

FaultRule Rule(FaultTrigger trigger, FaultAction action, int count = 1, int closeCode = 2) {
  FaultRule rule;
  rule.trigger = trigger;
  rule.action = action;
  rule.count = count;
  rule.closeCode = closeCode;
  return rule;
}

// The sign-ins the cloud completed, as "state:e-mail:first name", and the last token.
class AuthSink : public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  void On(const ConnectInterface::AuthCompletedInfo& info) {
    token = info.token.token;
    journal.Add(info.authId + ":" + info.token.email + ":" + info.token.firstname);
  }
  Journal journal;
  std::string token;
};

MacAddress Mac(uint8_t last) { return MacAddress({2, 0x11, 0x22, 0x33, 0x44, last}); }

class ConnectZarnTest : public ::testing::Test {
 protected:
  ConnectZarnTest() {
    rtc::sim::SetClock(&ManualMillis);
    auto sinks = Logger::Instance()->GetSinks();
    sinks.push_back(logs_);
    Logger::Instance()->SetSinks(std::move(sinks));
  }
  ~ConnectZarnTest() override {
    auto sinks = Logger::Instance()->GetSinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), logs_), sinks.end());
    Logger::Instance()->SetSinks(std::move(sinks));
    rtc::sim::SetClock(nullptr);
  }

  void TearDown() override {
    runner_.Shutdown();
    // The client first: its socket thread may still be signalling into the recorder.
    client_.reset();
    events_.reset();
    if (!server_) return;
    EXPECT_THAT(server_->Violations(), IsEmpty()) << server_->Transcript();
    // No secret reaches the log: tokens, pre-connect codes, ICE credentials.
    for (const std::string& line : logs_->all.Entries()) {
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  // Starts the stand-in with the device enrolled and "ann@zarn.test" on the device's tokens,
  // and a client pointed at it.
  void Start(CloudOptions options = {}, bool local = false) {
    server_ = std::make_unique<CloudServer>(std::move(options));
    server_->AddAccount({"ann@zarn.test", "Ann", "Lee", "Blue"});
    endpoints_ = server_->Start();
    CloudEnvironmentConfig::Endpoints e;
    e.signalingAddress = endpoints_.signallingAddress;
    e.signalingUrl = endpoints_.signallingUrl;
    e.restBaseUrl = endpoints_.restBaseUrl;
    e.webAppUrl = endpoints_.webUrl;
    e.name = local ? "localhost" : "";
    e.tls = endpoints_.tls;
    e.local = local;
    CloudEnvironmentConfig::Instance().SetEndpointsForTesting(e);

    device_ = server_->EnrolDevice();
    annToken_ = server_->IssueAccountToken("ann@zarn.test");
    secrets_ = {server_->DeviceToken(device_), annToken_};
    tokens_.tokens = {ConnectToken("", server_->DeviceToken(device_), "", "", "", "", {}),
                      ConnectToken("ann@zarn.test", annToken_, "Ann", "Lee", "", "Blue", {})};

    client_ = std::make_unique<ConnectZarn>(Logger::Instance()->CreateComponent(kOwner, {}));
    events_ = std::make_unique<Events>(*client_);
    runner_.SetThread(client_->GetThread());
    client_->SetAuthTokens(tokens_);
    clientInfo_.set_client_type(connect::ClientInfo::Connect);
    clientInfo_.set_version("7.0.0");
    client_->SetClientInfo(clientInfo_);
  }

  void SignOn(size_t signOns = 1) {
    client_->Reconnect();
    ASSERT_TRUE(events_->journal.WaitFor("signedon", signOns));
  }

  // Runs after every timer of the client that is due now.
  void Barrier() {
    Event done;
    runner_.RunAsyncDelayed([&] { done.Set(); }, 0);
    ASSERT_TRUE(done.Wait(TimeVal::FromSeconds(10), false));
  }
  void Advance(uint64_t ms) {
    // What the client's thread is doing ends first: a line it logged may come before the timer
    // the same step arms, and a timer armed after the clock moved would wait for the next move.
    Barrier();
    clock_.AdvanceMs(ms);
    rtc::sim::ClockAdvanced();
    Barrier();
  }

  std::unique_ptr<CloudSignalling> OpenViewer(std::vector<std::string> tokens) {
    CloudSignallingOptions options;
    options.port = endpoints_.cloudPort;
    options.tokens = std::move(tokens);
    auto viewer = std::make_unique<CloudSignalling>(options);
    EXPECT_TRUE(viewer->Open()) << viewer->Error();
    EXPECT_TRUE(viewer->WaitForMessage([](const auto& m) { return m.has_connected(); }, kWait));
    return viewer;
  }

  size_t LogCount(const std::string& line) { return logs_->Count(line); }
  // What the client logged and the stand-in saw, for failure messages.
  std::string Diagnostics() {
    test::CapturingLogSink::Flush();
    std::string text = "client:\n";
    for (const std::string& line : logs_->all.Entries()) text += "  " + line + "\n";
    for (const std::string& line : logs_->others.Entries()) text += "  " + line + "\n";
    return text + "stand-in:\n" + (server_ ? server_->Transcript() : std::string());
  }
  bool WaitForLog(const std::string& line, size_t count = 1) {
    return logs_->all.WaitFor(line, count);
  }

  test::ManualClock clock_;
  std::shared_ptr<LogJournal> logs_ = std::make_shared<LogJournal>();
  std::unique_ptr<CloudServer> server_;
  cloud::sim::Endpoints endpoints_;
  std::string device_;
  std::string annToken_;
  std::vector<std::string> secrets_;
  ConnectTokens tokens_;
  connect::ClientInfo clientInfo_;
  RtcThreadRunner runner_;
  std::unique_ptr<ConnectZarn> client_;
  std::unique_ptr<Events> events_;
};

TEST_F(ConnectZarnTest, SignsOnWithTokensPresenceAndClientInfoAndPingsAfter59Seconds) {
  Start();
  ConnectServerInfo rtc;
  rtc.SetProtocolKind(ConnectServerInfo::kRtc);
  rtc.SetOsKind(ConnectServerInfo::kOsWindows);
  rtc.SetProperty("name", "desk");
  client_->SetTunnelServers({rtc}, {Mac(1), Mac(2)}, true);
  connect::ConnectServerMesgIceServers ice;
  auto* turn = ice.add_servers();
  turn->set_url("turn:127.0.0.1:3478");
  turn->set_username("ice-user");
  turn->set_credential("ice-s3cret");
  secrets_.push_back("ice-s3cret");
  server_->SetIceServers(ice);
  SignOn();
  EXPECT_TRUE(client_->IsConnected());
  const auto servers = client_->GetIceServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].url, "turn:127.0.0.1:3478");
  EXPECT_EQ(servers[0].credential, "ice-s3cret");
  EXPECT_EQ(events_->journal.Count("connecting"), 1u);

  const auto view = server_->Device(device_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->tokens, (std::vector<std::string>{secrets_[0], annToken_}));
  EXPECT_EQ(view->clientInfo.SerializeAsString(), clientInfo_.SerializeAsString());
  EXPECT_FALSE(view->allowUnauthorized);
  connect::ConnectZarnMesg presence;
  ASSERT_TRUE(
      DecodePresence(*Logger::Instance()->CreateComponent("t", {}), view->presence, presence));
  const auto& list = presence.server_list();
  ASSERT_EQ(list.servers_size(), 1);
  EXPECT_EQ(list.servers(0).protocol_name(), "rtc");
  ASSERT_EQ(list.servers(0).properties_size(), 2);
  EXPECT_EQ(list.servers(0).properties(0).key(), "name");
  EXPECT_EQ(list.servers(0).properties(1).value(), "win");
  EXPECT_THAT(list.mac_addresses(),
              ::testing::ElementsAre(std::string("\x02\x11\x22\x33\x44\x01", 6),
                                     std::string("\x02\x11\x22\x33\x44\x02", 6)));
  EXPECT_THAT(list.rtc_versions(), ::testing::ElementsAre(1, 2));
  EXPECT_TRUE(list.capability_flag());

  Advance(kPingIntervalMs - 1);
  EXPECT_EQ(LogCount(">>"), 0u);
  Advance(1);
  ASSERT_TRUE(WaitForLog("<<"));
  EXPECT_EQ(LogCount(">>"), 1u);
  EXPECT_EQ(server_->Device(device_)->pings, 1);
}

TEST_F(ConnectZarnTest, AServerThatIgnoresPingsIsLeftAfter300Seconds) {
  Start();
  server_->Faults().Add(Rule(FaultTrigger::Ping, FaultAction::IgnorePing, -1));
  SignOn();
  // Pings at 59, 118, 177, 236 and 295 s: the server is still within its 300 s.
  for (size_t i = 1; i <= 5; ++i) {
    Advance(kPingIntervalMs);
    ASSERT_TRUE(WaitForLog(">>", i));
  }
  EXPECT_EQ(LogCount("Server ping timeout - reconnecting"), 0u);
  Advance(kPingIntervalMs);
  ASSERT_TRUE(WaitForLog("Server ping timeout - reconnecting"));
  ASSERT_TRUE(events_->journal.WaitFor("signedon", 2));
  EXPECT_EQ(LogCount(">>"), 5u);
  // Reconnecting an open connection reports its end once.
  EXPECT_EQ(events_->journal.Entries(),
            (std::vector<std::string>{"connecting", "signedon", "disconnected:0:0", "connecting",
                                      "signedon"}));
}

TEST_F(ConnectZarnTest, WithoutConnectedTheAttemptIsGivenUpAfter120Seconds) {
  Start();
  SignOn();
  client_->Disconnect();
  ASSERT_TRUE(events_->journal.WaitFor("disconnected:0:0"));
  // Long after the last word from the server: the next attempt measures silence from its start.
  Advance(400000);
  server_->Faults().Add(Rule(FaultTrigger::Connect, FaultAction::WithholdConnected));
  client_->Reconnect();
  ASSERT_TRUE(server_->Rec().WaitForLine("fault: Connected withheld", kWait));
  Advance(kPingIntervalMs);
  ASSERT_TRUE(WaitForLog(">>"));
  Advance(kSignOnTimeoutMs - kPingIntervalMs - 1);
  EXPECT_EQ(LogCount("Server sign on timeout - reconnecting"), 0u);
  EXPECT_EQ(LogCount("Server ping timeout - reconnecting"), 0u);
  Advance(1);
  ASSERT_TRUE(WaitForLog("Server sign on timeout - reconnecting"));
  ASSERT_TRUE(events_->journal.WaitFor("signedon", 2));
}

TEST_F(ConnectZarnTest, BackOffGrowsFrom25SecondsToItsCeilingAndRestartsAfterSignOn) {
  Start();
  client_->reconnectCapSecs = 180;
  server_->Faults().Add(Rule(FaultTrigger::Connect, FaultAction::Close, 5, 3));
  client_->Reconnect();
  size_t attempts = 1;
  for (const uint64_t delay : {25, 30, 35, 40, 45}) {
    ASSERT_TRUE(events_->journal.WaitFor("disconnected:2:0", attempts));
    ASSERT_TRUE(WaitForLog("Scheduling next reconnect in " + std::to_string(delay) + " seconds"));
    Advance(delay * 1000 - 1);
    EXPECT_EQ(LogCount("Connecting to: " + endpoints_.signallingAddress), attempts);
    Advance(1);
    ++attempts;
    ASSERT_TRUE(WaitForLog("Connecting to: " + endpoints_.signallingAddress, attempts));
  }
  ASSERT_TRUE(events_->journal.WaitFor("signedon"));

  server_->CloseClient(device_, 3, "again");
  ASSERT_TRUE(events_->journal.WaitFor("disconnected:2:0", 6));
  ASSERT_TRUE(WaitForLog("Scheduling next reconnect in 25 seconds", 2));
  Advance(25000);
  ASSERT_TRUE(events_->journal.WaitFor("signedon", 2));
}

TEST_F(ConnectZarnTest, DisconnectReasonsFollowTheServerCloseOrTheSocketError) {
  Start();
  SignOn();
  server_->CloseClient(device_, 2, "bad token");
  ASSERT_TRUE(events_->journal.WaitFor("disconnected:4:0"));
  EXPECT_FALSE(client_->IsConnected());

  server_->Faults().Add(Rule(FaultTrigger::Connect, FaultAction::Rst));
  client_->Reconnect();
  ASSERT_TRUE(events_->journal.WaitFor("disconnected:10:" + std::to_string(ECONNRESET)));

  // The reset is not the cause of a later close the host makes itself.
  Advance(20000);
  ASSERT_TRUE(events_->journal.WaitFor("signedon", 2));
  client_->Disconnect();
  ASSERT_TRUE(events_->journal.WaitFor("disconnected:0:0"));
}

TEST_F(ConnectZarnTest, AggressiveModeRetriesFiveTimesAfterFiveSeconds) {
  Start();
  // An address where nothing listens: every attempt is refused.
  auto endpoints = CloudEnvironmentConfig::Instance().Get();
  {
    CloudServer closed{CloudOptions{}};
    endpoints.signalingAddress = closed.Start().signallingAddress;
  }
  CloudEnvironmentConfig::Instance().SetEndpointsForTesting(endpoints);
  client_->SetAggressiveReconnectMode();
  client_->Reconnect();
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(WaitForLog("Scheduling next reconnect in 5 seconds", i)) << Diagnostics();
    Advance(5000);
  }
  ASSERT_TRUE(WaitForLog("Scheduling next reconnect in 20 seconds")) << Diagnostics();
  // The step's end is reported after its line.
  const std::string refused = "disconnected:10:" + std::to_string(ECONNREFUSED);
  ASSERT_TRUE(events_->journal.WaitFor(refused, 6));
  EXPECT_EQ(events_->journal.Count(refused), 6u);
}

TEST_F(ConnectZarnTest, ConnectsThroughTheConfiguredProxyAndLogsItMasked) {
  Start();
  cloud::sim::TestProxy proxy(cloud::sim::ProxyKind::HttpConnect,
                              cloud::sim::ProxyCredentials{"proxy-user", "proxy-p4ss"});
  const uint16_t port = proxy.Start();
  secrets_.push_back("proxy-p4ss");
  ProxyInfo setting;
  setting.type = ProxyInfo::Https;
  setting.address = "127.0.0.1:" + std::to_string(port);
  setting.userName = "proxy-user";
  setting.password = "proxy-p4ss";
  client_->GetThreadRunner()->RunSync([&] { client_->SetProxy(setting); });
  SignOn();
  const auto connections = proxy.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].target, endpoints_.signallingAddress);
  EXPECT_EQ(connections[0].outcome, "relayed");
  EXPECT_EQ(LogCount("Setting proxy to: https://XXXX:XXXX@127.0.0.1:" + std::to_string(port) + "/"),
            1u)
      << Diagnostics();
}

TEST_F(ConnectZarnTest, DisconnectRaisesOneSignalAndSchedulesNothing) {
  Start();
  SignOn();
  client_->Disconnect();
  EXPECT_FALSE(client_->IsConnected());
  ASSERT_TRUE(events_->journal.WaitFor("disconnected:0:0"));
  Advance(600000);
  EXPECT_EQ(events_->journal.Count("disconnected:", true), 1u);
  EXPECT_EQ(LogCount("Connecting to: " + endpoints_.signallingAddress), 1u);
  EXPECT_EQ(LogCount("Unexpected disconnect"), 0u);
  EXPECT_EQ(LogCount(">>"), 0u);
}

TEST_F(ConnectZarnTest, UnauthorisedViewersPassOnlyWithAnAllowedCodeOrConnection) {
  Start();
  server_->AddAccount({"eve@zarn.test", "Eve", "Ray", ""});
  client_->acceptUnauthorizedMessages = true;
  // Joined without a separator, these two would name the viewer's connection as well.
  client_->AllowUnauthorizedMessagesForConnection("v-a", "bc1");
  client_->AllowUnauthorizedMessagesForConnection("v-ab", "");
  SignOn();
  EXPECT_TRUE(server_->Device(device_)->allowUnauthorized);
  server_->SetNextViewerId("v-ab");
  const std::string eveToken = server_->IssueAccountToken("eve@zarn.test");
  secrets_.push_back(eveToken);
  secrets_.push_back("code-1");
  auto viewer = OpenViewer({eveToken});

  viewer->SendPeerSignal(device_, "c1", "offer-1");
  ASSERT_TRUE(WaitForLog("Dropping unauthorized message from peer: peer:v-ab, connId:c1"));
  EXPECT_EQ(LogCount("Got unauthorized message from peer: v-ab"), 1u);

  client_->AllowUnauthorizedMessagesWithPreConnectAuthCode("code-1");
  viewer->SendPeerSignal(device_, "c1", "offer-2", "code-1");
  viewer->SendPeerSignal(device_, "c1", "candidate-1");
  viewer->SendPeerSignal(device_, "c1", "candidate-2", "code-2");
  ASSERT_TRUE(events_->journal.WaitFor("peer:v-ab:c1:candidate-2"));
  EXPECT_EQ(events_->journal.Count("peer:", true), 3u);
  // The first code a connection sent is the one kept.
  EXPECT_EQ(client_->GetPreConnectAuthCodeSentByPeerForConnection("v-ab", "c1"), "code-1");

  client_->DisallowUnauthorizedMessagesForConnection("v-ab", "c1");
  EXPECT_EQ(client_->GetPreConnectAuthCodeSentByPeerForConnection("v-ab", "c1"), "");
  viewer->SendPeerSignal(device_, "c1", "candidate-3");
  ASSERT_TRUE(WaitForLog("Dropping unauthorized message from peer: peer:v-ab, connId:c1", 2));
  EXPECT_EQ(events_->journal.Count("peer:", true), 3u);
}

TEST_F(ConnectZarnTest, RefusesUnauthorisedMessagesItDidNotAskForAndRecordsPeerInformation) {
  Start();
  SignOn();
  connect::ConnectZarnMesg offer;
  offer.mutable_peer_signal()->set_connection_id("c9");
  offer.mutable_peer_signal()->set_data("offer");
  connect::ConnectServerMesgPeerInfo profile;
  profile.set_email("x@zarn.test");
  profile.set_first_name("X");
  server_->Inject(device_, "v-x", offer, profile, true);
  ASSERT_TRUE(WaitForLog("Dropping unauthorized message from peer: peer:v-x, connId:c9"));
  EXPECT_EQ(LogCount("Dropping message - server should not be sending these"), 1u);

  // The profile was recorded before the message was looked at.
  connect::ConnectServerMesgPeerInfo out;
  ASSERT_TRUE(client_->GetPeerInfo("v-x", &out));
  EXPECT_EQ(out.first_name(), "X");
  const ConnectPeerBridge::BridgeInfo info = client_->GetPeerInfo("v-x", "any");
  EXPECT_EQ(info.kind, ConnectPeerBridge::BridgeInfo::kCloud);
  EXPECT_EQ(info.peerInfo.email(), "x@zarn.test");

  // A profile without e-mail removes the record; an authorised message passes.
  profile.clear_email();
  server_->Inject(device_, "v-x", offer, profile, false);
  ASSERT_TRUE(events_->journal.WaitFor("peer:v-x:c9:offer"));
  out.set_email("untouched");
  EXPECT_FALSE(client_->GetPeerInfo("v-x", &out));
  EXPECT_EQ(out.email(), "untouched");
  EXPECT_EQ(client_->GetPeerInfo("v-y", "c").peerInfo.SerializeAsString(), "");
}

TEST_F(ConnectZarnTest, WakeOnLanGoesOutTwicePerAddressAndMinute) {
  Start();
  SignOn();
  auto viewer = OpenViewer({annToken_});
  const auto broadcasts = [&viewer](size_t n) {
    return viewer->WaitFor(
        [n](const auto& all) {
          return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& m) {
                   return m.has_broadcast_send();
                 })) >= n;
        },
        kWait);
  };

  for (int i = 0; i < 3; ++i) client_->BroadcastWOLRequest({Mac(1)});
  ASSERT_TRUE(WaitForLog("Ignoring wol broadcast request due to throttling"));
  ASSERT_TRUE(broadcasts(2));
  // A request with an address under its limit goes out whole.
  client_->BroadcastWOLRequest({Mac(1), Mac(2)});
  ASSERT_TRUE(broadcasts(3));
  client_->BroadcastWOLRequest({Mac(1)});
  ASSERT_TRUE(WaitForLog("Ignoring wol broadcast request due to throttling", 2));
  Advance(60001);
  client_->BroadcastWOLRequest({Mac(1)});
  ASSERT_TRUE(broadcasts(4));

  // Requests from other devices of the account: six-byte addresses only.
  viewer->BroadcastWol({std::string("\x02\x11\x22\x33\x44\x07", 6), std::string(5, '\x01')});
  ASSERT_TRUE(events_->journal.WaitFor("wol:7"));
  EXPECT_EQ(LogCount("Bad mac address size!"), 1u);
  const auto received = viewer->Received();
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const auto& m) { return m.has_broadcast_send(); }),
            4);
}

TEST_F(ConnectZarnTest, TheCloudPolicyFilterDropsOffersWhileCloudRequestsAreOff) {
  Start();
  test::InMemoryConnectConfig config;
  CloudPeerPolicyFilter filter(*client_, *client_, config,
                               Logger::Instance()->CreateComponent(kOwner, {}));
  Journal passed;
  filter.PeerMesgReceived.connect(
      [&](const ConnectInterface::PeerMesg& m) { passed.Add(m.connectionId); });
  SignOn();
  server_->SetNextViewerId("v-ann");
  auto viewer = OpenViewer({annToken_});

  ASSERT_TRUE(config.SetValueFromString("AllowCloudConnectionRequests", "false"));
  viewer->SendPeerSignal(device_, "c1", "offer");
  ASSERT_TRUE(WaitForLog("Dropping cloud incomming peer messages due to policy from: v-ann"));
  ASSERT_TRUE(config.SetValueFromString("AllowCloudConnectionRequests", "true"));
  viewer->SendPeerSignal(device_, "c2", "offer");
  ASSERT_TRUE(passed.WaitFor("c2"));
  EXPECT_EQ(passed.Entries(), std::vector<std::string>{"c2"});
  // Answers go out unchanged.
  filter.SendMessageToPeer("v-ann", "c2", "answer", "", false);
  ASSERT_TRUE(viewer->WaitForMessage(
      [](const auto& m) {
        connect::ConnectZarnMesg relayed;
        return m.has_incomming() && relayed.ParseFromString(m.incomming().data()) &&
               relayed.peer_signal().data() == "answer";
      },
      kWait));
}

TEST_F(ConnectZarnTest, TokensAndPresenceAreSentOnlyWhenTheyChange) {
  Start();
  ConnectServerInfo rtc;
  rtc.SetProtocolKind(ConnectServerInfo::kRtc);
  client_->SetTunnelServers({rtc}, {}, false);
  SignOn();
  auto viewer = OpenViewer({annToken_});
  const auto presences = [](const std::vector<connect::ConnectServerMesg>& all) {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& m) {
      return m.has_presence() && m.presence().has_presence();
    }));
  };
  ASSERT_TRUE(viewer->WaitFor(
      [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const auto& m) { return m.has_presence(); });
      },
      kWait));
  const size_t before = presences(viewer->Received());

  ConnectTokens reordered;
  reordered.tokens = {tokens_.tokens[1], tokens_.tokens[0]};
  client_->SetAuthTokens(reordered);
  client_->SetTunnelServers({rtc}, {}, false);
  ConnectTokens changed = tokens_;
  changed.tokens[1] = ConnectToken("ann@zarn.test", server_->IssueAccountToken("ann@zarn.test"),
                                   "Ann", "Lee", "", "Blue", {});
  secrets_.push_back(changed.tokens[1].token);
  client_->SetAuthTokens(changed);
  rtc.SetProperty("name", "renamed");
  client_->SetTunnelServers({rtc}, {}, false);

  ASSERT_TRUE(
      viewer->WaitFor([&](const auto& all) { return presences(all) == before + 1; }, kWait));
  ASSERT_TRUE(server_->Rec().WaitForLine("tokens updated: 2", kWait));
  size_t updates = 0;
  for (const auto& line : server_->Rec().Lines())
    updates += line.find("tokens updated") != std::string::npos;
  EXPECT_EQ(updates, 1u);
  EXPECT_EQ(server_->Device(device_)->tokens[1], changed.tokens[1].token);
}

TEST_F(ConnectZarnTest, ServerRequestsReachTheirSignals) {
  Start();
  Journal seen;
  client_->DeviceNameSet.connect([&](const std::string& name) { seen.Add("name:" + name); });
  client_->TokenRevoked.connect([&](const std::string& id) { seen.Add("revoked:" + id); });
  client_->DeviceConfigReceived.connect(
      [&](const connect::ConnectDeviceConfig&) { seen.Add("config"); });
  client_->DeviceConfigRemoved.connect([&] { seen.Add("config removed"); });
  client_->DiagnosticsRequested.connect([&](const connect::ConnectServerMesgRequestDiagnostics& m) {
    seen.Add("diagnostics:" + m.nonce());
  });
  client_->ForceSessionDisconnectRequested.connect(
      [&](const connect::ConnectServerMesgForceSessionDisconnect& m) {
        seen.Add("force:" + m.connection_id());
      });
  client_->PresenceAllOffline.connect([&] { seen.Add("all offline"); });
  client_->TokensUpdated.connect(
      [&](const ConnectTokens& t) { seen.Add("tokens:" + std::to_string(t.tokens.size())); });
  AuthSink authSink;
  client_->SignalAuthCompleted.connect(&authSink, &AuthSink::On);
  SignOn();

  server_->SetDeviceName(device_, "desk-2");
  server_->RevokeToken(tokens_.tokens[1].id);
  server_->SetDeviceConfig(device_, connect::ConnectDeviceConfig());
  server_->RemoveDeviceConfig(device_);
  server_->RequestDiagnostics(device_, "n-1");
  server_->ForceDisconnect(device_, {"c-7", "", false});
  server_->PresenceAllOffline(device_);
  server_->UpdateTokens(device_, {secrets_[0]});
  const std::string authToken = server_->CompleteAuth(device_, "state-1", "ann@zarn.test");
  secrets_.push_back(authToken);

  ASSERT_TRUE(authSink.journal.WaitFor("state-1:ann@zarn.test:Ann"));
  EXPECT_EQ(authSink.token, authToken);
  EXPECT_EQ(seen.Entries(),
            (std::vector<std::string>{"name:desk-2", "revoked:" + tokens_.tokens[1].id, "config",
                                      "config removed", "diagnostics:n-1", "force:c-7",
                                      "all offline", "tokens:1"}));
  EXPECT_EQ(client_->GetAuthTokens().tokens.size(), 1u);
}

// Records the servers other devices announce.
class ServerInfoSink : public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  void On(const ConnectServerInfo& info) {
    std::lock_guard<std::mutex> lock(mutex);
    infos.push_back(info);
    journal.Add("server:" + info.deviceId + ":" + info.protocol);
  }
  std::mutex mutex;
  std::vector<ConnectServerInfo> infos;
  Journal journal;
};

TEST_F(ConnectZarnTest, AnotherDevicesPresenceBecomesServerInfoAndSessions) {
  Start();
  ServerInfoSink servers;
  client_->SignalServerInfo.connect(&servers, &ServerInfoSink::On);
  Journal sessions;
  client_->PeerConnectedSessions.connect(
      [&](const std::string& id, std::vector<connect::ConnectZarnMesgConnectedSession> list) {
        sessions.Add(id + ":" + std::to_string(list.size()));
      });
  Journal revokes;
  client_->RevokeMyAccessRequested.connect(
      [&](const ConnectInterface::RevokeMyAccessRequest& r) { revokes.Add(r.peerId); });
  SignOn();

  connect::ConnectZarnMesg presence;
  auto* list = presence.mutable_server_list();
  auto* server = list->add_servers();
  server->set_protocol_name("rtc");
  server->set_computer_name("laptop");
  server->set_os_type(connect::ConnectZarnMesgServerInfo::Mac);
  server->mutable_os_version()->set_major(14);
  auto* property = server->add_properties();
  property->set_key("name");
  property->set_value("laptop-2");
  list->add_mac_addresses(std::string("\x02\x11\x22\x33\x44\x09", 6));
  list->set_capability_flag(true);
  presence.mutable_connected_session_list()->add_sessions()->set_connection_id("s-1");
  const std::string other = server_->EnrolDevice();
  CloudSignallingOptions options;
  options.port = endpoints_.cloudPort;
  options.clientType = 2;
  options.tokens = {server_->DeviceToken(other), annToken_};
  options.presence = *EncodePresence(presence);
  secrets_.push_back(options.tokens[0]);
  CloudSignalling device(options);
  ASSERT_TRUE(device.Open()) << device.Error();

  ASSERT_TRUE(servers.journal.WaitFor("server:" + other + ":rtc"));
  ASSERT_TRUE(sessions.WaitFor(other + ":1"));
  EXPECT_EQ(LogCount("Got presence from: " + other + " - online"), 1u);
  std::lock_guard<std::mutex> lock(servers.mutex);
  const ConnectServerInfo& info = servers.infos.front();
  EXPECT_EQ(info.properties.at("name"), "laptop-2");
  EXPECT_EQ(info.properties.at("os"), "mac");
  EXPECT_EQ(info.osKind, ConnectServerInfo::kOsMac);
  EXPECT_EQ(info.osVersion[0], 14);
  ASSERT_EQ(info.macAddresses.size(), 1u);
  EXPECT_EQ(info.macAddresses[0], Mac(9));
  EXPECT_EQ(info.capabilities, std::vector<int32_t>{1});
  EXPECT_TRUE(info.flag);

  // A viewer's request to give up its own access skips the admission checks.
  server_->SetNextViewerId("v-leaving");
  auto viewer = OpenViewer({annToken_});
  viewer->SendRevokeMyAccess(device_);
  ASSERT_TRUE(revokes.WaitFor("v-leaving"));
}

struct TlsCase {
  ServerCert cert;
  bool local;
  bool signsOn;
};

// The test CA is only in the platform's store, as on a real host: the TLS layer's own roots are
// empty, so the host's chain check decides, over the leaf and the intermediate presented.
class ConnectZarnTlsTest : public ConnectZarnTest, public ::testing::WithParamInterface<TlsCase> {
 protected:
  ConnectZarnTlsTest() { TestPki::Shared().Trust(root_.path()); }

  win32::sim::ScopedSimRoot root_;
};

TEST_P(ConnectZarnTlsTest, SignsOnOnlyToATrustedServerOfItsName) {
  CloudOptions options;
  options.tls = TestPki::Shared().Files(GetParam().cert);
  Start(options, GetParam().local);
  client_->Reconnect();
  if (GetParam().signsOn) {
    ASSERT_TRUE(events_->journal.WaitFor("signedon")) << Diagnostics();
    client_->Disconnect();
    ASSERT_TRUE(events_->journal.WaitFor("disconnected:", 1, true));
  } else {
    ASSERT_TRUE(events_->journal.WaitFor("disconnected:", 1, true)) << Diagnostics();
    EXPECT_EQ(events_->journal.Count("signedon"), 0u);
    EXPECT_FALSE(server_->WaitForSignOn(device_, std::chrono::milliseconds(0)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ConnectZarnTlsTest,
    ::testing::Values(TlsCase{ServerCert::Good, false, true},
                      TlsCase{ServerCert::WrongSan, false, false},
                      TlsCase{ServerCert::UnknownCa, false, false},
                      TlsCase{ServerCert::BlockedKeyInLeaf, false, false},
                      // The local deployment accepts any certificate, but never a blocked key.
                      TlsCase{ServerCert::UnknownCa, true, true},
                      TlsCase{ServerCert::BlockedKeyInIntermediate, true, false}));

}  // namespace
}  // namespace zarn
