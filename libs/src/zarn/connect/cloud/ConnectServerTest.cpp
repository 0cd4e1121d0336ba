#include "zarn/connect/cloud/ConnectServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "rtc/ThreadSim.h"
#include "win32/NetworkSim.h"
#include "win32/SimCore.h"
#include "zarn/base/Base64.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/net/DatagramSender.h"
#include "zarn/platform/win/PowerNotifications.h"
#include "zarn/protocol/messages/CloudMessages.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

MacAddress Mac(uint8_t last) {
  return MacAddress(MacAddress::Bytes{0x10, 0x20, 0x30, 0x40, 0x50, last});
}

// The signalling client as the connect server drives it: records the calls and leaves the
// connection state to the test, which raises the client's signals itself.
class RecordingClient : public ConnectInterface, public ConnectPeerBridge {
 public:
  RecordingClient(rtc::Thread* thread, ThreadRunner* runner, std::vector<std::string>& calls)
      : calls(calls), thread_(thread), runner_(runner) {}

  void SetTunnelServers(std::vector<ConnectServerInfo>, std::vector<MacAddress>, bool) override {}
  void SetConnectedSessions(std::vector<connect::ConnectZarnMesgConnectedSession>) override {}
  void SetRtcProxy(const rtc::ProxyInfo& proxy) override {
    calls.push_back("SetRtcProxy");
    proxies.push_back(proxy);
  }
  void SetProxy(const ProxyInfo&) override {}
  void SetAuthTokens(const ConnectTokens&) override { calls.push_back("SetAuthTokens"); }
  void SetAggressiveReconnectMode() override { calls.push_back("SetAggressiveReconnectMode"); }
  void Reconnect() override { calls.push_back("Reconnect"); }
  void Disconnect() override {
    calls.push_back("Disconnect");
    connected = false;
  }
  bool IsDisconnected() override { return !connected; }
  bool IsConnected() override { return connected; }
  std::vector<IceServer> GetIceServers() override { return {}; }
  const ConnectTokens& GetAuthTokens() override { return tokens_; }
  rtc::Thread* GetThread() override { return thread_; }
  ThreadRunner* GetThreadRunner() override { return runner_; }
  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string& code, bool flag) override {
    calls.push_back("SendMessageToPeer " + peerId + " " + connectionId + " " + data + " " + code +
                    (flag ? " 1" : " 0"));
  }
  BridgeInfo GetPeerInfo(const std::string&, const std::string&) override {
    BridgeInfo info;
    info.kind = BridgeInfo::kCloud;
    return info;
  }
  void BroadcastWOLRequest(std::vector<MacAddress>) override {}
  void AllowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) override {
    calls.push_back("AllowCode " + code);
  }
  void DisallowUnauthorizedMessagesWithPreConnectAuthCode(const std::string& code) override {
    calls.push_back("DisallowCode " + code);
  }
  void AllowUnauthorizedMessagesForConnection(const std::string&, const std::string&) override {}
  void DisallowUnauthorizedMessagesForConnection(const std::string&, const std::string&) override {}
  std::string GetPreConnectAuthCodeSentByPeerForConnection(const std::string&,
                                                           const std::string&) override {
    return {};
  }
  void SetClientInfo(const connect::ClientInfo&) override {}
  void RevokeToken(std::vector<ConnectToken>) override {}
  void SendRevokeMyAccess(const std::string&) override {}
  bool GetPeerInfo(const std::string&, connect::ConnectServerMesgPeerInfo*) override {
    return false;
  }

  int Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  // As the real client reports an attempt: connecting, then signed on or closed.
  void Attempt(bool signsOn, int reason = 10, int error = 111) {
    SignalConnecting();
    if (signsOn) {
      connected = true;
      SignalSignedOn();
    } else {
      SignalDisconnected(reason, error);
    }
  }
  void Drop(int reason = 10, int error = 104) {
    connected = false;
    SignalDisconnected(reason, error);
  }

  // Kept by the test, so that it outlives the client.
  std::vector<std::string>& calls;
  std::vector<rtc::ProxyInfo> proxies;
  bool connected = false;
  int reconnectCapSecs = 20;
  bool acceptUnauthorizedMessages = false;

 private:
  rtc::Thread* thread_;
  ThreadRunner* runner_;
  ConnectTokens tokens_;
};

class RecordingSessions : public SessionsServer {
 public:
  std::vector<ActiveConnectionInfo> GetActiveConnectionInfos() override { return infos; }
  const ActiveConnectionInfo* FindActiveConnectionInfo(const std::string& id) override {
    for (const ActiveConnectionInfo& info : infos) {
      if (info.connectionId == id) return &info;
    }
    return nullptr;
  }
  void CloseConnection(const std::string& id, int32_t reason) override {
    calls.push_back("Close " + id + " " + std::to_string(reason));
  }
  bool SendControlPeerAndEvent(const std::string& id,
                               const rtcproto::ControlPeerAndEvent&) override {
    calls.push_back("Control " + id);
    return FindActiveConnectionInfo(id) != nullptr;
  }
  void SetInteractiveAuthResult(const std::string& id, const ClientIdentity& user, int result,
                                uint32_t mask) override {
    calls.push_back("Auth " + id + " " + user.user + " " + std::to_string(result) + " " +
                    std::to_string(mask));
  }
  void SetProxy(const rtc::ProxyInfo& proxy) override { proxies.push_back(proxy); }
  void SetIceServers(const std::vector<ConnectInterface::IceServer>& servers) override {
    iceServers = servers;
  }

  std::vector<ActiveConnectionInfo> infos;
  std::vector<std::string> calls;
  std::vector<rtc::ProxyInfo> proxies;
  std::vector<ConnectInterface::IceServer> iceServers;
};

int64_t ManualMillis() { return static_cast<int64_t>(TimeVal::Now().ToMilliseconds()); }

// The signalling thread is the test's own: the server's runner is a manual runner, and its
// messages wait in an rtc thread that is never started and that the test pumps. Both follow the
// manual clock.
class ConnectServerTest : public ::testing::Test {
 protected:
  ConnectServerTest() { rtc::sim::SetClock(&ManualMillis); }
  ~ConnectServerTest() override {
    server_.reset();
    rtc::sim::SetClock(nullptr);
  }

  void Create() {
    ConnectServer::Parts parts;
    parts.makeClient = [this](const LogComponentPtr&) {
      auto client = std::make_unique<RecordingClient>(&signalling_, &runner_, calls_);
      client_ = client.get();
      ConnectServer::SignallingClient made;
      made.bridge = client.get();
      made.configure = [raw = client.get()](int cap, bool accept) {
        raw->reconnectCapSecs = cap;
        raw->acceptUnauthorizedMessages = accept;
      };
      made.client = std::move(client);
      return made;
    };
    parts.makeSessionsServer = [this](const LogComponentPtr&, rtc::Thread* thread, ConnectConfig*,
                                      std::vector<ConnectPeerBridge*> bridges) {
      EXPECT_EQ(thread, &signalling_);
      bridges_ = bridges;
      auto sessions = std::make_unique<RecordingSessions>();
      sessions_ = sessions.get();
      return sessions;
    };
    parts.macWorker = &worker_;
    parts.pool = &worker_;
    parts.readMacAddresses = [this] {
      ++macReads_;
      return detected_;
    };
    parts.inviteRedeem = [this](const std::string& code, const std::string& state,
                                const std::string& deviceName, const ConnectToken& token) {
      redeems_.push_back(Redeem{code, state, deviceName, token.token,
                                std::make_shared<Promise<RestApiClient::Result>>()});
      return redeems_.back().promise;
    };
    server_ = std::make_unique<ConnectServer>(Logger::Instance()->CreateComponent("test", {}),
                                              &config_, std::move(parts));
    server_->StateChanged.connect(
        [this](IConnectServer*, IConnectServer::State from, IConnectServer::State to) {
          states_.push_back(std::to_string(from) + ">" + std::to_string(to));
        });
  }

  // Runs what is due now on the signalling thread.
  void Pump() {
    for (int round = 0; round < 4; ++round) {
      worker_.RunUntilIdle();
      runner_.RunUntilIdle();
      signalling_.ProcessMessages(0);
    }
  }
  void AdvanceMs(uint64_t ms) {
    constexpr uint64_t kStep = 50;
    for (uint64_t done = 0; done < ms; done += kStep) {
      const uint64_t step = std::min(kStep, ms - done);
      clock_.AdvanceMs(step);
      Pump();
    }
  }
  // The server after its first address merge, so that Connect posts at once.
  void CreateReady() {
    Create();
    Pump();
    calls_.clear();
  }
  void SetBool(const char* key, bool value) {
    config_.SetValueFromString(key, value ? "true" : "false");
  }

  test::ScopedLogCapture log_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  // The MAC worker and the pool.
  test::ManualRunner worker_{clock_};
  rtc::Thread signalling_;
  test::InMemoryConnectConfig config_;
  std::vector<MacAddress> detected_;
  int macReads_ = 0;
  RecordingClient* client_ = nullptr;
  RecordingSessions* sessions_ = nullptr;
  std::vector<ConnectPeerBridge*> bridges_;
  std::vector<std::string> states_;
  std::vector<std::string> calls_;
  struct Redeem {
    std::string code;
    std::string state;
    std::string deviceName;
    std::string bearer;
    std::shared_ptr<Promise<RestApiClient::Result>> promise;
  };
  std::vector<Redeem> redeems_;
  std::unique_ptr<ConnectServer> server_;
};

TEST_F(ConnectServerTest, ConstructionSetsUpClientAndSettingsWithoutConnecting) {
  config_.SetUpdateRolloutGroup(-1);
  Create();
  EXPECT_EQ(client_->reconnectCapSecs, 180);
  EXPECT_TRUE(client_->acceptUnauthorizedMessages);
  const int32_t group = config_.GetUpdateRolloutGroup();
  EXPECT_GE(group, 0);
  EXPECT_LE(group, 999);
  EXPECT_EQ(server_->GetRtcThread(), &signalling_);
  EXPECT_EQ(server_->GetRunner(), &runner_);
  // The cloud road through the server's policy, then the LAN server.
  EXPECT_THAT(bridges_, ElementsAre(static_cast<ConnectPeerBridge*>(server_.get()),
                                    static_cast<ConnectPeerBridge*>(&server_->LanServer())));
  Pump();
  EXPECT_EQ(client_->Count("Reconnect"), 0);
  EXPECT_EQ(server_->GetState(), IConnectServer::Disconnected);
}

TEST_F(ConnectServerTest, StoredRolloutGroupIsKept) {
  config_.SetUpdateRolloutGroup(417);
  Create();
  EXPECT_EQ(config_.GetUpdateRolloutGroup(), 417);
}

TEST_F(ConnectServerTest, NoncesRunOnTheSignallingThreadAndKeepTheNewestEight) {
  CreateReady();
  server_->AddAuthNonce("");
  server_->AddAuthNonce("n0");
  EXPECT_THAT(server_->PendingAuths(), IsEmpty()) << "handed to the signalling thread";
  Pump();
  ASSERT_EQ(server_->PendingAuths().size(), 1u);
  for (int i = 1; i <= 8; ++i) server_->AddAuthNonce("n" + std::to_string(i));
  server_->AddAuthNonce("n5");
  server_->RemoveAuthNonce("n5");
  Pump();
  std::vector<std::string> states;
  for (const auto& auth : server_->PendingAuths()) states.push_back(auth.state);
  EXPECT_THAT(states, ElementsAre("n2", "n3", "n4", "n6", "n7", "n8"));

  server_->LaunchElevatedDesktopProxyClient("endpoint");
  server_->SessionUserIDChanged("user");
  Pump();
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(ConnectServerTest, ConnectWhileSwitchedOffOnlyLogs) {
  SetBool("ConnectToQuelm", false);
  CreateReady();
  server_->Connect();
  AdvanceMs(1000);
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_TRUE(log_->Contains("Not connecting because connect to quelm is disabled"));
}

TEST_F(ConnectServerTest, FirstConnectWaitsForTheAddressesAndLaterOnesPostAtOnce) {
  Create();
  server_->Connect();  // before the first address merge has run
  AdvanceMs(200);
  EXPECT_EQ(client_->Count("Reconnect"), 0);
  AdvanceMs(50);
  EXPECT_THAT(calls_, ElementsAre("SetAuthTokens", "SetRtcProxy", "Reconnect"));
  EXPECT_EQ(sessions_->proxies.size(), 1u);

  client_->Drop();
  calls_.clear();
  server_->Connect();
  Pump();
  EXPECT_EQ(client_->Count("Reconnect"), 1);
}

TEST_F(ConnectServerTest, ConnectDoesNothingWhileAnAttemptIsUnderWay) {
  CreateReady();
  client_->SignalConnecting();
  server_->Connect();
  Pump();
  EXPECT_EQ(client_->Count("Reconnect"), 0);
}

TEST_F(ConnectServerTest, StateFollowsTheClientAndSignalsOnlyChanges) {
  CreateReady();
  client_->SignalConnecting();
  client_->SignalConnecting();
  client_->SignalSignedOn();
  client_->SignalSignedOn();
  client_->SignalDisconnected(4, 0);
  client_->SignalDisconnected(10, 104);
  EXPECT_THAT(states_, ElementsAre("0>1", "1>2", "2>0"));
  int error = 0;
  EXPECT_EQ(server_->GetLastCloseReason(&error), 10);
  EXPECT_EQ(error, 104);
  EXPECT_TRUE(log_->Contains("Signing in..."));
  EXPECT_TRUE(log_->Contains("Signed on"));
  EXPECT_TRUE(log_->Contains("Closing: 4, 0"));
}

TEST_F(ConnectServerTest, OnlyAttemptsThatNeverSignedOnCountAsFailures) {
  CreateReady();
  client_->Attempt(true);
  client_->Drop();
  EXPECT_EQ(server_->ConsecutiveFailures(), 0);
  for (int i = 0; i < 3; ++i) client_->Attempt(false);
  EXPECT_EQ(server_->ConsecutiveFailures(), 3);
  client_->Attempt(true);
  EXPECT_EQ(server_->ConsecutiveFailures(), 0);
}

TEST_F(ConnectServerTest, SleepWithoutWakeReconnectsAfterFortySeconds) {
  CreateReady();
  PowerNotifications::Instance().SystemSuspending();
  Pump();
  EXPECT_EQ(client_->Count("Disconnect"), 1);
  AdvanceMs(39950);
  EXPECT_EQ(client_->Count("Reconnect"), 0);
  AdvanceMs(50);
  EXPECT_EQ(client_->Count("Reconnect"), 1);
  EXPECT_TRUE(log_->Contains("System sleeping"));
  EXPECT_TRUE(log_->Contains("Rouge sleep notification - reconnecting"));
}

TEST_F(ConnectServerTest, WakeDropsBothSleepStagesAndReconnectsAtOnce) {
  CreateReady();
  PowerNotifications::Instance().SystemSuspending();
  AdvanceMs(35000);
  calls_.clear();
  PowerNotifications::Instance().SystemResumed();
  Pump();
  EXPECT_THAT(calls_, ElementsAre("Disconnect", "SetAggressiveReconnectMode", "SetAuthTokens",
                                  "SetRtcProxy", "Reconnect"));
  EXPECT_TRUE(log_->Contains("Reconnecting due to wake..."));
  AdvanceMs(60000);
  EXPECT_EQ(client_->Count("Reconnect"), 1);
  EXPECT_FALSE(log_->Contains("Rouge sleep notification - reconnecting"));
}

TEST_F(ConnectServerTest, WakeWhileSignedOnChangesNothing) {
  CreateReady();
  client_->Attempt(true);
  calls_.clear();
  server_->OnSystemWake();
  Pump();
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_TRUE(log_->Contains("Already connected - not reconnecting due to wake"));
}

TEST_F(ConnectServerTest, SleepWithAutoStartOffOnlyDisconnects) {
  SetBool("AutoStart", false);
  CreateReady();
  server_->OnSystemSleep();
  AdvanceMs(60000);
  EXPECT_THAT(calls_, ElementsAre("Disconnect"));
}

TEST_F(ConnectServerTest, DetectedAddressesGoFirstAndAtMostThirtyTwoAreKept) {
  config_.SetMacAddresses(MacAddressesToBytes({Mac(0xC), Mac(0xB)}));
  detected_ = {Mac(0xA), Mac(0xB), Mac(0xA)};
  Create();
  Pump();
  EXPECT_TRUE(server_->MacListKnown());
  EXPECT_EQ(MacAddressesFromBytes(config_.GetMacAddresses()),
            (std::vector<MacAddress>{Mac(0xA), Mac(0xB), Mac(0xC)}));

  // An empty reading keeps what is remembered.
  detected_.clear();
  server_->UpdateMacAddressesAsync();
  Pump();
  EXPECT_EQ(MacAddressesFromBytes(config_.GetMacAddresses()).size(), 3u);

  for (int i = 0; i < 40; ++i) detected_.push_back(Mac(static_cast<uint8_t>(0x40 + i)));
  server_->UpdateMacAddressesAsync();
  Pump();
  const std::vector<MacAddress> stored = MacAddressesFromBytes(config_.GetMacAddresses());
  EXPECT_EQ(stored, std::vector<MacAddress>(detected_.begin(), detected_.begin() + 32));
}

TEST_F(ConnectServerTest, AddressesAreReadAgainEveryTenMinutes) {
  Create();
  Pump();
  EXPECT_EQ(macReads_, 1);
  AdvanceMs(599950);
  EXPECT_EQ(macReads_, 1);
  AdvanceMs(50);
  EXPECT_EQ(macReads_, 2);
  AdvanceMs(600000);
  EXPECT_EQ(macReads_, 3);
}

TEST_F(ConnectServerTest, ResetKeepsTheRolloutGroupAndSignsInAgain) {
  config_.SetUpdateRolloutGroup(12);
  config_.SetProxyType(3);
  CreateReady();
  server_->ResetAllSettings();
  Pump();
  EXPECT_EQ(config_.GetUpdateRolloutGroup(), 12);
  EXPECT_EQ(config_.GetProxyType(), 0);
  EXPECT_EQ(calls_.front(), "Disconnect");
  EXPECT_EQ(client_->Count("Reconnect"), 1);
  EXPECT_TRUE(log_->Contains("Reseting all settings"));
}

TEST_F(ConnectServerTest, DestroyedServerRunsNothingLeftBehind) {
  CreateReady();
  server_->OnSystemSleep();
  detected_ = {Mac(1)};
  server_->UpdateMacAddressesAsync();
  worker_.RunUntilIdle();  // the result waits on the signalling thread
  server_->Connect();
  calls_.clear();
  server_.reset();
  AdvanceMs(60000);
  EXPECT_FALSE(log_->Contains("Rouge sleep notification - reconnecting"));
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_EQ(config_.GetMacAddresses(), "");
}

TEST_F(ConnectServerTest, FailedAttemptsRotateThroughTheDetectedProxySettingsAndNone) {
  ::setenv("http_proxy", "http://alice:s3cret@127.0.0.1:3128", 1);
  config_.SetProxyType(ProxyInfo::Socks5);
  config_.SetProxyAddress("127.0.0.1:1080");
  config_.SetProxyUserName("bob");
  config_.SetProxyPassword("hunter2");
  CreateReady();
  server_->Connect();
  Pump();
  std::vector<rtc::ProxyType> chosen;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    client_->Attempt(false);
    chosen.push_back(client_->proxies.back().type);
    Pump();  // the detection started by the first attempt comes back
  }
  ::unsetenv("http_proxy");
  // The first close still finds nothing detected; from the 2nd failure on the choice rotates.
  EXPECT_THAT(chosen, ElementsAre(rtc::PROXY_SOCKS5, rtc::PROXY_HTTPS, rtc::PROXY_SOCKS5,
                                  rtc::PROXY_NONE, rtc::PROXY_HTTPS));
  EXPECT_EQ(client_->proxies.back().address.ToString(), "127.0.0.1:3128");
  EXPECT_EQ(sessions_->proxies.size(), client_->proxies.size());
  EXPECT_TRUE(log_->Contains("Auto Detected Proxy: Type=2, Address=127.0.0.1:3128"));
  EXPECT_TRUE(log_->Contains(
      "Setting proxy to NONE for next connection attempt due to consecutive failures"));
  for (const char* secret : {"s3cret", "hunter2", "alice", "bob"}) {
    for (const std::string& line : log_->Messages())
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(ConnectServerTest, WithNothingDetectedTheSystemSettingAlwaysMeansNoProxy) {
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  ::unsetenv("all_proxy");
  CreateReady();
  server_->Connect();
  Pump();
  for (int attempt = 0; attempt < 5; ++attempt) {
    client_->Attempt(false);
    Pump();
  }
  EXPECT_TRUE(log_->Contains("No proxy detected"));
  for (const rtc::ProxyInfo& proxy : client_->proxies) {
    EXPECT_EQ(proxy.type, rtc::PROXY_NONE);
    EXPECT_TRUE(proxy.autodetect);
  }
  EXPECT_FALSE(server_->ProxyDetectionRunning());
}

TEST_F(ConnectServerTest, CloudPeerMessagesPassOnlyWhileThePolicyAllowsThem) {
  CreateReady();
  std::vector<std::string> passed;
  server_->PeerMesgReceived.connect(
      [&](const ConnectInterface::PeerMesg& message) { passed.push_back(message.connectionId); });
  ConnectInterface::PeerMesg message;
  message.peerId = "peer-1";
  message.connectionId = "c1";
  client_->PeerMesgReceived(message);
  config_.SetValueFromString("AllowCloudConnectionRequests", "false");
  message.connectionId = "c2";
  client_->PeerMesgReceived(message);
  config_.SetValueFromString("AllowCloudConnectionRequests", "true");
  message.connectionId = "c3";
  client_->PeerMesgReceived(message);
  EXPECT_THAT(passed, ElementsAre("c1", "c3"));
  EXPECT_TRUE(log_->Contains("Dropping cloud incomming peer messages due to policy from: peer-1"));

  server_->SendMessageToPeer("peer-1", "c2", "answer", "", false);
  EXPECT_THAT(calls_, ElementsAre("SendMessageToPeer peer-1 c2 answer  0"));
  EXPECT_EQ(server_->GetPeerInfo("peer-9", "c9").kind, ConnectPeerBridge::BridgeInfo::kCloud);
}

TEST_F(ConnectServerTest, InterfaceOperationsReachTheClientAndTheSessions) {
  CreateReady();
  ActiveConnectionInfo info;
  info.connectionId = "c1";
  sessions_->infos.push_back(info);
  server_->AddPreConnectAuthCode("123456");
  server_->RemovePreConnectAuthCode("123456");
  EXPECT_THAT(calls_, ElementsAre("AllowCode 123456", "DisallowCode 123456"));

  EXPECT_EQ(server_->GetActiveConnections().size(), 1u);
  ASSERT_NE(server_->FindActiveConnection("c1"), nullptr);
  EXPECT_EQ(server_->FindActiveConnection("c9"), nullptr);
  server_->CloseActiveConnection("c1", 3);
  server_->SendControlPeerAndEvent("c9", rtcproto::ControlPeerAndEvent());
  ClientIdentity user;
  user.user = "alice";
  server_->InteractiveAuthComplete("c1", user, 1);
  EXPECT_THAT(sessions_->calls,
              ElementsAre("Close c1 3", "Control c9", "Auth c1 alice 1 4294967295"));
  EXPECT_TRUE(log_->Contains("Could not find session for connection id: c9"));

  std::vector<ConnectInterface::IceServer> servers{{"turn:127.0.0.1", "u", "p"}};
  client_->IceServersReceived(servers);
  ASSERT_EQ(sessions_->iceServers.size(), 1u);
  EXPECT_EQ(sessions_->iceServers[0].url, "turn:127.0.0.1");
}

// Records the magic packets instead of sending them.
class RecordingDatagrams : public DatagramSender {
 public:
  bool IsOpen() override { return true; }
  int Open() override { return 0; }
  int EnableBroadcast() override { return 0; }
  int SendTo(const void* data, size_t size, in_addr, uint16_t port) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size == MacAddress::kMagicPacketSize && port == MacAddress::kWakeOnLanPort) {
      MacAddress::Bytes target{};
      std::copy(bytes + 6, bytes + 12, target.begin());
      woken.push_back(MacAddress(target));
    }
    return 0;
  }
  std::vector<MacAddress> woken;
};

TEST_F(ConnectServerTest, WakeOnLanRequestsAreSentOnThePoolOncePerAddress) {
  win32::sim::ScopedSimRoot root;
  win32::sim::SetAdapters({{.name = "eth0", .unicast = {{"192.168.1.20", 24}}}});
  RecordingDatagrams datagrams;
  MacAddress::SetDatagramSenderForTesting(&datagrams);
  CreateReady();
  client_->WakeOnLanRequested(std::vector<MacAddress>{Mac(0xA), Mac(0xB), Mac(0xA)});
  EXPECT_THAT(datagrams.woken, IsEmpty()) << "sent on the pool";
  worker_.RunUntilIdle();
  MacAddress::SetDatagramSenderForTesting(nullptr);
  EXPECT_EQ(datagrams.woken, (std::vector<MacAddress>{Mac(0xA), Mac(0xB)}));
  EXPECT_TRUE(log_->Contains("Broadcasting WOL request"));
}

std::string Base64Url(const std::string& bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// A token whose id is `jti`; the signature is not a real one (nothing checks it).
ConnectToken Token(const std::string& email, const std::string& jti) {
  const std::string jwt = Base64Url(R"({"alg":"RS256"})") + "." +
                          Base64Url(R"({"sub":"s-)" + jti + R"(","jti":")" + jti + R"("})") +
                          ".c2lnbmF0dXJl";
  return ConnectToken(email, jwt, "", "", "", "", TimeVal());
}

ActiveConnectionInfo Connection(const std::string& id, const std::string& email) {
  ActiveConnectionInfo info;
  info.connectionId = id;
  if (!email.empty()) info.peer.peerInfo.set_email(email);
  return info;
}

std::vector<std::string> TokenEmails(ConnectConfig& config) {
  std::vector<std::string> emails;
  for (const ConnectToken& token : config.GetServerAuthTokensEncoded().tokens) {
    emails.push_back(token.email);
  }
  return emails;
}

TEST_F(ConnectServerTest, DeviceConfigAndNameFromTheCloudAreStored) {
  CreateReady();
  connect::ConnectDeviceConfig device;
  device.set_config_name("team-a");
  client_->DeviceConfigReceived(device);
  ASSERT_TRUE(config_.GetCloudDeviceConfig());
  EXPECT_EQ(config_.GetCloudDeviceConfig()->config_name(), "team-a");
  EXPECT_TRUE(log_->Contains("Got device config team-a"));

  client_->DeviceConfigRemoved();
  EXPECT_FALSE(config_.GetCloudDeviceConfig());
  EXPECT_TRUE(log_->Contains("Removing device config"));

  client_->DeviceNameSet("Office PC");
  EXPECT_EQ(config_.GetCloudComputerName(), "Office PC");
  EXPECT_EQ(config_.GetDisplayComputerName(), "Office PC");
}

TEST_F(ConnectServerTest, ForcedDisconnectClosesAllOrTheExactMatchesWithReasonTen) {
  CreateReady();
  client_->ForceSessionDisconnectRequested([] {
    connect::ConnectServerMesgForceSessionDisconnect all;
    all.set_all_sessions(true);
    return all;
  }());
  EXPECT_TRUE(log_->Contains("Cloud requested disconnect of all active sessions (count: 0)"));
  EXPECT_THAT(sessions_->calls, IsEmpty());

  sessions_->infos = {Connection("c1", "ann@x.io"), Connection("c2", "bob@x.io"),
                      Connection("c3", "ann@x.io"), Connection("c4", "ANN@x.io"),
                      Connection("c5", "")};
  connect::ConnectServerMesgForceSessionDisconnect byEmail;
  byEmail.set_email("ann@x.io");
  byEmail.set_all_sessions(false);  // present but false: matching by the other fields
  client_->ForceSessionDisconnectRequested(byEmail);
  EXPECT_THAT(sessions_->calls, ElementsAre("Close c1 10", "Close c3 10"));
  EXPECT_TRUE(log_->Contains("Cloud requested close of active session: c3"));

  sessions_->calls.clear();
  connect::ConnectServerMesgForceSessionDisconnect byBoth;
  byBoth.set_connection_id("c5");
  byBoth.set_email("bob@x.io");
  client_->ForceSessionDisconnectRequested(byBoth);
  EXPECT_THAT(sessions_->calls, ElementsAre("Close c2 10", "Close c5 10"));

  sessions_->calls.clear();
  connect::ConnectServerMesgForceSessionDisconnect all;
  all.set_all_sessions(true);
  client_->ForceSessionDisconnectRequested(all);
  EXPECT_EQ(sessions_->calls.size(), 5u);
  EXPECT_TRUE(log_->Contains("Cloud requested disconnect of all active sessions (count: 5)"));
  EXPECT_TRUE(log_->Contains("Closing session: c4"));
}

TEST_F(ConnectServerTest, RevokeRemovesTokensExactlyAndClosesSessionsIgnoringCase) {
  SetBool("AllowAddRemoteAccessUsers", true);
  CreateReady();
  ConnectTokens tokens;
  tokens.tokens = {Token("", "dev"), Token("Ann@x.io", "t1"), Token("ann@x.io", "t2")};
  config_.SetServerAuthTokens(tokens);
  sessions_->infos = {Connection("c1", "ANN@X.IO"), Connection("c2", "bob@x.io"),
                      Connection("c3", "Ann@x.io")};
  ConnectInterface::RevokeMyAccessRequest request;
  request.peerId = "peer-1";

  struct Case {
    bool allowed;
    bool unauthorized;
    std::string email;
    std::string log;
  };
  const std::vector<Case> refused = {
      {false, false, "Ann@x.io",
       "Dropping revokeMyAccess because remote access user management is disabled on this "
       "device (peer: peer-1)"},
      {true, true, "Ann@x.io", "Dropping revokeMyAccess from unauthorized peer: peer-1"},
      {true, false, "", "Dropping revokeMyAccess with empty email from peer: peer-1"},
  };
  for (const Case& c : refused) {
    SetBool("AllowAddRemoteAccessUsers", c.allowed);
    request.unauthorized = c.unauthorized;
    request.peerInfo.set_email(c.email);
    client_->RevokeMyAccessRequested(request);
    EXPECT_TRUE(log_->Contains(c.log)) << c.log;
  }
  EXPECT_EQ(config_.GetServerAuthTokensEncoded(), tokens);
  EXPECT_THAT(sessions_->calls, IsEmpty());

  SetBool("AllowAddRemoteAccessUsers", true);
  request.unauthorized = false;
  request.peerInfo.set_email("bob@x.io");  // no token: nothing closed, even with a session
  client_->RevokeMyAccessRequested(request);
  EXPECT_TRUE(log_->Contains(
      "Access revoked for bob@x.io via remote request from peer peer-1 (tokens removed: 0)"));
  EXPECT_THAT(sessions_->calls, IsEmpty());

  request.peerInfo.set_email("Ann@x.io");
  client_->RevokeMyAccessRequested(request);
  EXPECT_THAT(TokenEmails(config_), ElementsAre("", "ann@x.io"));
  EXPECT_THAT(sessions_->calls, ElementsAre("Close c1 10", "Close c3 10"));
  EXPECT_TRUE(log_->Contains("Closing active session c1 for revoked user Ann@x.io"));
  EXPECT_TRUE(log_->Contains(
      "Access revoked for Ann@x.io via remote request from peer peer-1 (tokens removed: 1)"));
}

TEST_F(ConnectServerTest, RedeemUsesAFreshStateAndTheIdTokenStepKeepsIt) {
  CreateReady();
  ConnectTokens tokens;
  tokens.tokens = {Token("ann@x.io", "t1"), Token("", "dev"), Token("old@x.io", "t-old")};
  config_.SetServerAuthTokens(tokens);
  config_.SetCloudComputerName("Desk");

  client_->RedeemAuthCodeRequested("code-one-secret", "t-old");
  client_->RedeemAuthCodeRequested("code-two-secret", "");
  ASSERT_EQ(redeems_.size(), 2u);
  for (const Redeem& r : redeems_) {
    EXPECT_EQ(r.state.size(), 40u);
    EXPECT_EQ(r.state.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r.deviceName, "Desk");
    EXPECT_EQ(r.bearer, Token("", "dev").token);
  }
  EXPECT_EQ(redeems_[0].code, "code-one-secret");
  EXPECT_NE(redeems_[0].state, redeems_[1].state);
  const std::string state = redeems_[0].state;
  ASSERT_EQ(server_->PendingAuths().size(), 2u);
  EXPECT_EQ(server_->FindPendingAuth(state)->tokenId, "t-old");

  client_->RedeemAuthCodeIdTokenRequired(state, "id-token-secret");
  ASSERT_EQ(redeems_.size(), 3u);
  EXPECT_EQ(redeems_[2].code, "id-token-secret");
  EXPECT_EQ(redeems_[2].state, state);
  EXPECT_TRUE(server_->FindPendingAuth(state));
  client_->RedeemAuthCodeIdTokenRequired("unknown", "id-token-secret");
  EXPECT_EQ(redeems_.size(), 3u);
  EXPECT_TRUE(log_->Contains("Reject auth id request because state is unknown"));

  // The results arrive on the server's runner; a failure keeps the entry.
  HttpRequest::Response failed;
  failed.status = 401;
  redeems_[0].promise->Resolve(RestApiClient::Result(failed));
  HttpRequest::Response ok;
  ok.status = 204;
  redeems_[1].promise->Resolve(RestApiClient::Result(ok));
  EXPECT_FALSE(log_->Contains("Redeem status:"));
  Pump();
  EXPECT_TRUE(log_->Contains("Redeem status: Code: 0, Error: , HttpStatus: 401, Resp: <empty>"));
  EXPECT_TRUE(log_->Contains("Redeem succeeded: "));
  EXPECT_TRUE(server_->FindPendingAuth(state));

  std::vector<IConnectServer::AuthCompletedInfo> completed;
  server_->AuthCompleted.connect(
      [&](const IConnectServer::AuthCompletedInfo& info) { completed.push_back(info); });
  ConnectInterface::AuthCompletedInfo unknown{"not-pending", Token("new@x.io", "t-new")};
  client_->SignalAuthCompleted(unknown);
  EXPECT_TRUE(log_->Contains("Reject auth token for new@x.io because state is unknown"));
  EXPECT_EQ(config_.GetServerAuthTokensEncoded(), tokens);

  client_->SignalAuthCompleted(
      ConnectInterface::AuthCompletedInfo{state, Token("new@x.io", "t-new")});
  EXPECT_THAT(TokenEmails(config_), ElementsAre("ann@x.io", "", "new@x.io"));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].nonce, state);
  EXPECT_EQ(completed[0].account, "new@x.io");
  EXPECT_FALSE(server_->FindPendingAuth(state));
  EXPECT_TRUE(log_->Contains("Removing token id: t-old"));
  EXPECT_TRUE(log_->Contains("Got auth completion for: new@x.io"));

  // The token to replace is gone by now: nothing stored, no signal, the entry dropped.
  const std::string second = redeems_[1].state;
  server_->AddAuthNonce("unused");
  Pump();
  const ConnectTokens before = config_.GetServerAuthTokensEncoded();
  std::erase_if(redeems_, [](const Redeem&) { return true; });
  client_->RedeemAuthCodeRequested("code-three-secret", "t-old");
  ASSERT_EQ(redeems_.size(), 1u);
  client_->SignalAuthCompleted(
      ConnectInterface::AuthCompletedInfo{redeems_[0].state, Token("x@x.io", "t-x")});
  EXPECT_TRUE(log_->Contains("Could not find token with id: t-old - aborting auth completed"));
  EXPECT_EQ(config_.GetServerAuthTokensEncoded(), before);
  EXPECT_EQ(completed.size(), 1u);
  EXPECT_FALSE(server_->FindPendingAuth(redeems_[0].state));
  EXPECT_TRUE(server_->FindPendingAuth(second));

  // No secret reaches the log.
  for (const auto& line : log_->Lines()) {
    for (const std::string& secret :
         {std::string("secret"), state, second, Token("", "dev").token}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
}

TEST_F(ConnectServerTest, RedeemNeedsTheSettingAndADeviceTokenAndSharesTheNonceBound) {
  SetBool("AllowServerRequestRedeemAuthCode", false);
  CreateReady();
  ConnectTokens tokens;
  tokens.tokens = {Token("ann@x.io", "t1")};
  config_.SetServerAuthTokens(tokens);
  client_->RedeemAuthCodeRequested("code", "");
  EXPECT_TRUE(log_->Contains(
      "Rejecting server request to redeem auth code because it is disabled in settings"));
  EXPECT_THAT(server_->PendingAuths(), IsEmpty());

  SetBool("AllowServerRequestRedeemAuthCode", true);
  client_->RedeemAuthCodeRequested("code", "");  // no device token: no call, but the entry
  EXPECT_THAT(redeems_, IsEmpty());
  EXPECT_EQ(server_->PendingAuths().size(), 1u);

  for (int i = 0; i < 10; ++i) client_->RedeemAuthCodeRequested("code", "");
  EXPECT_EQ(server_->PendingAuths().size(), ConnectServer::kMaxPendingAuthNonces);
}

TEST_F(ConnectServerTest, RedeemResultAfterTheServerIsGoneIsDropped) {
  CreateReady();
  ConnectTokens tokens;
  tokens.tokens = {Token("", "dev")};
  config_.SetServerAuthTokens(tokens);
  client_->RedeemAuthCodeRequested("code", "");
  ASSERT_EQ(redeems_.size(), 1u);
  const auto promise = redeems_[0].promise;
  server_.reset();
  promise->Resolve(RestApiClient::Result{});
  Pump();
  EXPECT_FALSE(log_->Contains("Redeem status:"));
}

}  // namespace
}  // namespace zarn
