#include "zarn/connect/cloud/ConnectServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/ThreadSim.h"
#include "viewer/LanSignalling.h"
#include "win32/NetworkSim.h"
#include "win32/SimCore.h"
#include "zarn/base/Base64.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/Uuid.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/QtConnectConfig.h"
#include "zarn/config/SharedValues.h"
#include "zarn/config/testing/FileScan.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/config/testing/ScopedQtSettingsPath.h"
#include "zarn/net/ConnectEventReporter.h"
#include "zarn/net/DatagramSender.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/platform/win/DeviceId.h"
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

  void SetTunnelServers(std::vector<ConnectServerInfo> servers, std::vector<MacAddress> macs,
                        bool v2) override {
    tunnelServers.push_back(TunnelServers{std::move(servers), std::move(macs), v2});
  }
  void SetConnectedSessions(std::vector<connect::ConnectZarnMesgConnectedSession> list) override {
    connectedSessions.push_back(std::move(list));
  }
  void SetRtcProxy(const rtc::ProxyInfo& proxy) override {
    calls.push_back("SetRtcProxy");
    proxies.push_back(proxy);
  }
  void SetProxy(const ProxyInfo&) override {}
  void SetAuthTokens(const ConnectTokens& tokens) override {
    calls.push_back("SetAuthTokens");
    authTokens = tokens;
  }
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
  void DisallowUnauthorizedMessagesForConnection(const std::string& peerId,
                                                 const std::string& connectionId) override {
    calls.push_back("DisallowConnection " + peerId + " " + connectionId);
  }
  std::string GetPreConnectAuthCodeSentByPeerForConnection(
      const std::string&, const std::string& connectionId) override {
    auto it = sentCodes.find(connectionId);
    return it == sentCodes.end() ? std::string() : it->second;
  }
  void SetClientInfo(const connect::ClientInfo&) override {}
  void RevokeToken(std::vector<ConnectToken>) override {}
  void SendRevokeMyAccess(const std::string&) override {}
  bool GetPeerInfo(const std::string& peerId, connect::ConnectServerMesgPeerInfo* out) override {
    auto it = peers.find(peerId);
    if (it == peers.end()) return false;
    *out = it->second;
    return true;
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
  struct TunnelServers {
    std::vector<ConnectServerInfo> servers;
    std::vector<MacAddress> macs;
    bool v2 = false;
  };
  std::vector<TunnelServers> tunnelServers;
  std::vector<std::vector<connect::ConnectZarnMesgConnectedSession>> connectedSessions;
  ConnectTokens authTokens;
  std::vector<rtc::ProxyInfo> proxies;
  bool connected = false;
  // Peer information by peer id, and pre-connect codes by connection id.
  std::map<std::string, connect::ConnectServerMesgPeerInfo> peers;
  std::map<std::string, std::string> sentCodes;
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
  void SetTunnelServers(const std::vector<ConnectServerInfo>& servers) override {
    tunnelServers = servers;
  }
  void SetEventReporter(ConnectEventReporter* value) override { reporter = value; }
  void SetLauncher(IDesktopProxyLauncher* value) override { launcher = value; }

  ConnectEventReporter* reporter = nullptr;
  IDesktopProxyLauncher* launcher = nullptr;
  std::vector<ActiveConnectionInfo> infos;
  std::vector<std::string> calls;
  std::vector<rtc::ProxyInfo> proxies;
  std::vector<ConnectInterface::IceServer> iceServers;
  std::vector<ConnectServerInfo> tunnelServers;
};

struct HostIdentity {
  std::string certificate;  // DER
  std::string key;          // DER
};

HostIdentity GenerateIdentity() {
  HostIdentity identity;
  const LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  EXPECT_TRUE(GenerateHostIdentity(*log, identity.certificate, identity.key));
  return identity;
}

const HostIdentity& SharedIdentity() {
  static const HostIdentity identity = GenerateIdentity();
  return identity;
}

int64_t ManualMillis() { return static_cast<int64_t>(TimeVal::Now().ToMilliseconds()); }

// The signalling thread is the test's own: the server's runner is a manual runner, and its
// messages wait in an rtc thread that is never started and that the test pumps. Both follow the
// manual clock.
class ConnectServerTest : public ::testing::Test {
 protected:
  ConnectServerTest() {
    rtc::sim::SetClock(&ManualMillis);
    ResetUniqueDeviceIdForTesting();
    // Generating a key pair takes a while: most tests start with a stored identity.
    StoreIdentity(SharedIdentity());
  }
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
                                              store_, std::move(parts));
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
  void StoreIdentity(const HostIdentity& identity) {
    config_.SetServerSelfSignedCertDer(Base64Encode(identity.certificate));
    config_.SetServerSelfSignedPrivateDer(Base64Encode(identity.key));
  }
  HostIdentity StoredIdentity() {
    return HostIdentity{Base64DecodeToString(config_.GetServerSelfSignedCertDer()),
                        Base64DecodeToString(config_.GetServerSelfSignedPrivateDer())};
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  // The MAC worker and the pool.
  test::ManualRunner worker_{clock_};
  rtc::Thread signalling_;
  test::InMemoryConnectConfig config_;
  // The store the server uses.
  ConnectConfig* store_ = &config_;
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
  // The reset of "ConnectToQuelm" and "CloudEnvironment" reconnects as their changes do.
  EXPECT_GE(client_->Count("Reconnect"), 1);
  EXPECT_EQ(calls_.back(), "Reconnect");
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
  server_->InteractiveAuthComplete("c1", user, 1, IConnectServer::kAccessAll);
  // Nobody asked about c1.
  EXPECT_THAT(sessions_->calls, ElementsAre("Close c1 3", "Control c9"));
  EXPECT_TRUE(log_->Contains("Could not find session for connection id: c9"));

  std::vector<ConnectInterface::IceServer> servers{{"turn:127.0.0.1", "u", "p"}};
  client_->IceServersReceived(servers);
  ASSERT_EQ(sessions_->iceServers.size(), 1u);
  EXPECT_EQ(sessions_->iceServers[0].url, "turn:127.0.0.1");
}

// The events the reporter records, and a cloud viewer's details.
class SessionEventsTest : public ConnectServerTest {
 protected:
  class Offline : public ConnectEventReporter::Signalling {
   public:
    bool IsConnected() override { return false; }
    ConnectTokens GetAuthTokens() override { return {}; }
  };

  void CreateWithReporter() {
    CreateReady();
    reporter_ = std::make_unique<ConnectEventReporter>(
        Logger::Instance()->CreateComponent("test", {}), dir_.Join("events.log"), &offline_);
    reporter_->SetDeliverCloudReports(true);
    reporter_->FlushForTesting();
    reporter_->EventRecorded.connect(
        [this](const ConnectClientMesgEvent& event) { events_.push_back(event); });
    server_->SetEventReporter(reporter_.get());
  }
  ~SessionEventsTest() override {
    // The server goes first, as in the service.
    server_.reset();
    reporter_.reset();
  }

  static IncommingPeerConnectionInfo Viewer(const std::string& connectionId,
                                            const std::string& email) {
    IncommingPeerConnectionInfo info;
    info.peerId = "peer-" + connectionId;
    info.tunnelId = "tunnel-" + connectionId;
    info.connectionId = connectionId;
    info.connectionType = IncommingPeerConnectionInfo::kCloud;
    info.peerInfo.set_email(email);
    info.peerInfo.set_avatar_url("https://pictures.example.com/" + connectionId);
    info.peerInfo.set_first_name("First " + connectionId);
    info.peerInfo.set_last_name("Last " + connectionId);
    return info;
  }

  using ConnectClientMesgEvent = connect::ConnectClientMesgEvent;
  test::ScopedTempDir dir_;
  Offline offline_;
  std::unique_ptr<ConnectEventReporter> reporter_;
  std::vector<ConnectClientMesgEvent> events_;
};

TEST_F(SessionEventsTest, ConnectionsAreRecordedAndTheFirstTokenOfTheViewerIsRefreshed) {
  ConnectTokens stored;
  stored.tokens = {ConnectToken("", "device", "", "", "", "", TimeVal()),
                   ConnectToken("ann@example.com", "t1", "A", "B", "old", "", TimeVal()),
                   ConnectToken("ann@example.com", "t2", "C", "D", "old", "", TimeVal()),
                   ConnectToken("Ann@example.com", "t3", "E", "F", "old", "", TimeVal())};
  config_.SetServerAuthTokens(stored);
  CreateWithReporter();
  EXPECT_EQ(sessions_->reporter, reporter_.get());
  auto tokenWrites = std::make_shared<int>(0);
  config_.ValueChanged.connect([tokenWrites](const std::string& key) {
    if (key == "ServerAuthTokensEncoded") ++*tokenWrites;
  });
  // The stored ids are derived again on every read.
  auto same = [](const ConnectToken& a, const ConnectToken& b) {
    return a.email == b.email && a.token == b.token && a.firstname == b.firstname &&
           a.lastname == b.lastname && a.avatarurl == b.avatarurl &&
           a.lastconnect.ToMilliseconds() == b.lastconnect.ToMilliseconds();
  };

  const TimeVal before = TimeVal::WallClockNow();
  sessions_->NewSessionProxy(Viewer("c1", "ann@example.com"));
  sessions_->IncommingPeerConnection(Viewer("c1", "ann@example.com"));
  const TimeVal after = TimeVal::WallClockNow();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_TRUE(events_[0].has_connection_request());
  EXPECT_EQ(events_[0].connection_request().connection_id(), "c1");
  EXPECT_EQ(events_[0].connection_request().peer_info().email(), "ann@example.com");
  EXPECT_TRUE(events_[1].has_connection_established());
  EXPECT_EQ(events_[1].connection_established().tunnel_id(), "tunnel-c1");

  // Only the first exact match learns the connection.
  EXPECT_EQ(*tokenWrites, 1);
  const ConnectTokens refreshed = config_.GetServerAuthTokensEncoded();
  ASSERT_EQ(refreshed.tokens.size(), 4u);
  EXPECT_TRUE(same(refreshed.tokens[0], stored.tokens[0]));
  const ConnectToken& ann = refreshed.tokens[1];
  EXPECT_EQ(ann.firstname, "First c1");
  EXPECT_EQ(ann.lastname, "Last c1");
  EXPECT_EQ(ann.avatarurl, "https://pictures.example.com/c1");
  EXPECT_GE(ann.lastconnect.ToMilliseconds(), before.ToMilliseconds());
  EXPECT_LE(ann.lastconnect.ToMilliseconds(), after.ToMilliseconds());
  EXPECT_TRUE(same(refreshed.tokens[2], stored.tokens[2]));
  EXPECT_TRUE(same(refreshed.tokens[3], stored.tokens[3]));

  // No e-mail, or nobody's: the event only.
  sessions_->IncommingPeerConnection(Viewer("c2", ""));
  sessions_->IncommingPeerConnection(Viewer("c3", "bob@example.com"));
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_EQ(*tokenWrites, 1);
}

TEST_F(SessionEventsTest, AnEndedConnectionIsRecordedRefusedAgainAndItsPromptWithdrawn) {
  CreateWithReporter();
  std::vector<std::string> cancelled;
  server_->InteractiveAuthRequestCancelled.connect(
      [&](IConnectServer* emitter, const std::string& id) {
        EXPECT_EQ(emitter, server_.get());
        cancelled.push_back(id);
      });
  sessions_->ConnectionEnded("peer-c1", "c1", Viewer("c1", "ann@example.com"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].connection_closed().connection_id(), "c1");
  EXPECT_EQ(events_[0].connection_closed().peer_id(), "peer-c1");
  EXPECT_THAT(calls_, ElementsAre("DisallowConnection peer-c1 c1"));
  EXPECT_THAT(cancelled, ElementsAre("c1"));
}

TEST_F(SessionEventsTest, InteractiveRequestsAreAnsweredOnceWithTheChosenRights) {
  CreateWithReporter();
  client_->peers["peer-c1"].set_email("ann@example.com");
  client_->peers["peer-c2"].set_email("bob@example.com");
  client_->sentCodes["c1"] = "123456";
  std::vector<IConnectServer::InteractiveAuthRequest> requests;
  server_->InteractiveAuthRequested.connect(
      [&](IConnectServer*, const IConnectServer::InteractiveAuthRequest& request) {
        requests.push_back(request);
      });
  ClientIdentity alice;
  alice.user = "alice";

  // A peer the signalling client never described is refused at once, with no rights.
  sessions_->InteractiveAuthNeeded("c0", "peer-unknown");
  EXPECT_TRUE(
      log_->Contains("Could not get peer info: peer-unknown. Rejecting interactive auth request"));
  EXPECT_THAT(sessions_->calls, ElementsAre("Auth c0  7 0"));
  EXPECT_TRUE(requests.empty());
  server_->InteractiveAuthComplete("c0", alice, 1, IConnectServer::kAccessAll);
  EXPECT_EQ(sessions_->calls.size(), 1u);
  sessions_->calls.clear();

  sessions_->InteractiveAuthNeeded("c1", "peer-c1");
  sessions_->InteractiveAuthNeeded("c2", "peer-c2");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestId, "c1");
  EXPECT_EQ(requests[0].peer.email(), "ann@example.com");
  EXPECT_EQ(requests[0].preConnectCode, "123456");
  EXPECT_EQ(requests[1].preConnectCode, "");

  // "View Only" reaches the session as view only; a second answer is dropped.
  server_->InteractiveAuthComplete("c1", alice, 1, IConnectServer::kAccessViewOnly);
  server_->InteractiveAuthComplete("c1", alice, 1, IConnectServer::kAccessAll);
  // An answer after the connection ended, and one nobody asked for, are dropped too.
  sessions_->ConnectionEnded("peer-c2", "c2", Viewer("c2", "bob@example.com"));
  server_->InteractiveAuthComplete("c2", alice, 1, IConnectServer::kAccessAll);
  server_->InteractiveAuthComplete("c9", alice, 1, IConnectServer::kAccessAll);
  EXPECT_THAT(sessions_->calls, ElementsAre("Auth c1 alice 1 1"));
  for (const char* id : {"c0", "c1", "c2", "c9"}) {
    EXPECT_TRUE(log_->Contains(
        std::string("Dropping interactive auth answer without a pending request: ") + id))
        << id;
  }
}

TEST_F(SessionEventsTest, ControlEventsTunnelFailuresAndDisplayRestoresAreRelayed) {
  CreateReady();  // no reporter: the relay needs none
  sessions_->NewSessionProxy(Viewer("c1", "ann@example.com"));

  ActiveConnectionInfo info;
  info.connectionId = "c1";
  sessions_->infos.push_back(info);
  std::vector<std::string> received;
  server_->ControlPeerAndEventReceived.connect([&](IConnectServer* emitter,
                                                   const ActiveConnectionInfo& from,
                                                   const rtcproto::ControlPeerAndEvent& event) {
    EXPECT_EQ(emitter, server_.get());
    received.push_back(from.connectionId + " " + event.processed_by(0));
  });
  rtcproto::ControlPeerAndEvent event;
  event.add_processed_by("proxy");
  sessions_->ControlPeerAndEvent(info, event);
  EXPECT_THAT(received, ElementsAre("c1 proxy"));
  // The other way: to the session proxy of the connection, or logged.
  server_->SendControlPeerAndEvent("c1", event);
  server_->SendControlPeerAndEvent("c7", event);
  EXPECT_THAT(sessions_->calls, ElementsAre("Control c1", "Control c7"));
  EXPECT_TRUE(log_->Contains("Could not find session for connection id: c7"));

  int restores = 0;
  server_->RestorePhysicalDisplayConfigRequested.connect(
      [&](const rtcproto::ControlEvent_RestorePhysicalDisplayConfig&) { ++restores; });
  sessions_->RestorePhysicalDisplayConfigRequested(
      info, rtcproto::ControlEvent_RestorePhysicalDisplayConfig());
  EXPECT_EQ(restores, 1);

  // Only failures of code 0 reach the service, which may handle them.
  class Receiver : public sigslot::has_slots<sigslot::single_threaded> {
   public:
    void OnFailed(const ConnectServer*, const std::string& name, bool& handled) {
      names.push_back(name);
      handled = name == "vnc";
    }
    std::vector<std::string> names;
  } receiver;
  server_->SignalTunnelFailed.connect(&receiver, &Receiver::OnFailed);
  struct Case {
    SessionsServer::TunnelFailureInfo failure;
    bool handled;
  };
  const Case cases[] = {{{"vnc", 0}, true}, {{"rdp", 0}, false}, {{"vnc", 1}, false}};
  for (const Case& c : cases) {
    bool handled = true;
    sessions_->TunnelFailed(c.failure, handled);
    EXPECT_EQ(handled, c.handled) << c.failure.serverName << " " << c.failure.code;
  }
  EXPECT_THAT(receiver.names, ElementsAre("vnc", "rdp"));
  EXPECT_TRUE(log_->Contains("Tunnel to server failed: rdp"));
  server_->SignalTunnelFailed.disconnect(&receiver);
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

// A relayed request naming 100,000 addresses (each twice) wakes the first 16 only, once per
// subnet, and quickly; an address is then not woken again until the throttle's window passed.
TEST_F(ConnectServerTest, RelayedWakeOnLanRequestsAreBoundedAndThrottled) {
  win32::sim::ScopedSimRoot root;
  win32::sim::SetAdapters({{.name = "eth0", .unicast = {{"192.168.1.20", 24}}},
                           {.name = "eth1", .unicast = {{"10.0.0.5", 8}}}});
  RecordingDatagrams datagrams;
  MacAddress::SetDatagramSenderForTesting(&datagrams);
  CreateReady();
  auto logged = [&](const std::string& line) {
    const auto messages = log_->Messages();
    return std::count(messages.begin(), messages.end(), line);
  };
  std::vector<MacAddress> flood;
  for (uint32_t i = 0; i < 200000; ++i) {
    const uint32_t n = i / 2;
    flood.emplace_back(MacAddress::Bytes{0x10, 0x20, 0x30, static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  const auto start = std::chrono::steady_clock::now();
  client_->WakeOnLanRequested(flood);
  worker_.RunUntilIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(datagrams.woken.size(), ConnectServer::kMaxWakeOnLanAddresses * 2);
  EXPECT_EQ(datagrams.woken.front(), flood[0]);
  EXPECT_EQ(logged("Ignoring 199969 wol addresses beyond the first 16"), 1);

  // Asked three times within the window: woken twice; after the window again.
  datagrams.woken.clear();
  for (int i = 0; i < 3; ++i) {
    client_->WakeOnLanRequested(std::vector<MacAddress>{Mac(0xC)});
    worker_.RunUntilIdle();
  }
  EXPECT_EQ(datagrams.woken.size(), 2u * 2);
  EXPECT_EQ(logged("Ignoring wol request for 1 addresses due to throttling"), 1);
  AdvanceMs(WakeOnLanThrottle::kWindow.ToMilliseconds() + 1);
  client_->WakeOnLanRequested(std::vector<MacAddress>{Mac(0xC)});
  worker_.RunUntilIdle();
  MacAddress::SetDatagramSenderForTesting(nullptr);
  EXPECT_EQ(datagrams.woken.size(), 3u * 2);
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

TEST_F(ConnectServerTest, ToolRedemptionRegistersTheStateAndAnswersWithTheCloudsResult) {
  CreateReady();
  std::vector<std::string> answers;
  auto record = [&](int status, const std::string& text) {
    answers.push_back(std::to_string(status) + " " + text);
  };
  server_->RedeemConnectCode("tool-code-secret", "s-none", record);
  Pump();
  EXPECT_EQ(answers, std::vector<std::string>{"0 Could not find identity token for device"});
  EXPECT_THAT(redeems_, IsEmpty());

  ConnectTokens tokens;
  tokens.tokens = {Token("ann@x.io", "t1"), Token("", "dev")};
  config_.SetServerAuthTokens(tokens);
  config_.SetCloudComputerName("Desk");
  server_->RedeemConnectCode("tool-code-secret", "s1", record);
  Pump();
  ASSERT_EQ(redeems_.size(), 1u);
  EXPECT_EQ(redeems_[0].code, "tool-code-secret");
  EXPECT_EQ(redeems_[0].state, "s1");
  EXPECT_EQ(redeems_[0].deviceName, "Desk");
  EXPECT_EQ(redeems_[0].bearer, Token("", "dev").token);
  EXPECT_TRUE(server_->FindPendingAuth("s1"));
  HttpRequest::Response ok;
  ok.status = 200;
  redeems_[0].promise->Resolve(RestApiClient::Result(ok));
  Pump();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], "200 Code: 0, Error: , HttpStatus: 200, Resp: <empty>");

  // The cloud's completion for that state stores the new user and reaches the pipes.
  std::vector<IConnectServer::AuthCompletedInfo> completed;
  server_->AuthCompleted.connect(
      [&](const IConnectServer::AuthCompletedInfo& info) { completed.push_back(info); });
  client_->SignalAuthCompleted(ConnectInterface::AuthCompletedInfo{"s1", Token("bo@x.io", "t2")});
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].account, "bo@x.io");
  for (const auto& line : log_->Lines())
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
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

// ---- Host identity ----

std::string NameOf(const X509_NAME* name) {
  char text[256] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, text, sizeof text);
  return text;
}

// Common names of the certificate's subject and issuer.
std::pair<std::string, std::string> CommonNames(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  if (!cert) return {};
  std::pair<std::string, std::string> names{NameOf(X509_get_subject_name(cert)),
                                            NameOf(X509_get_issuer_name(cert))};
  X509_free(cert);
  return names;
}

constexpr char kMachineSid[] = "S-1-5-21-1000-2000-3000";  // as ScopedSimRoot pins it

TEST_F(ConnectServerTest, FirstStartSettlesTheHostAndALaterStartKeepsIt) {
  config_.ResetValue("ServerSelfSignedCertDer");
  config_.ResetValue("ServerSelfSignedPrivateDer");
  Create();
  EXPECT_FALSE(log_->Contains("Unique id has changed"));
  EXPECT_EQ(config_.GetUniqueDeviceID(), kMachineSid);
  EXPECT_TRUE(log_->Contains("Doing first run config"));
  EXPECT_TRUE(config_.GetRTCEnabled());
  EXPECT_TRUE(config_.GetFirstRunConfigDone());
  EXPECT_EQ(config_.GetLastConnectBuildNumber(), 70000);
  EXPECT_TRUE(log_->Contains("Generating identity..."));
  EXPECT_TRUE(log_->Contains("Identity generated"));
  const HostIdentity stored = StoredIdentity();
  EXPECT_EQ(CommonNames(stored.certificate),
            std::make_pair(std::string("zarn"), std::string("zarn")));
  EXPECT_TRUE(IsMatchingHostIdentity(stored.certificate, stored.key));
  EXPECT_EQ(server_->HostCertificateDer(), stored.certificate);

  server_.reset();
  log_->Clear();
  Create();
  EXPECT_EQ(StoredIdentity().certificate, stored.certificate);
  EXPECT_EQ(StoredIdentity().key, stored.key);
  EXPECT_FALSE(log_->Contains("Generating identity..."));
  EXPECT_FALSE(log_->Contains("Doing first run config"));
  EXPECT_FALSE(log_->Contains("Unique id has changed"));
  // No part of the key reaches the log.
  for (const std::string& line : log_->Messages()) {
    EXPECT_EQ(line.find(Base64Encode(stored.key).substr(0, 40)), std::string::npos) << line;
  }
}

TEST_F(ConnectServerTest, FirstRunSwitchesRtcOnOnlyWhenNothingIsOffered) {
  struct Case {
    const char* enabled;  // the one server enabled before the first start, if any
    bool rtcAfter;
  };
  const Case cases[] = {
      {nullptr, true}, {"RDPEnabled", false}, {"VNCEnabled", false}, {"RTCEnabled", true}};
  for (const Case& c : cases) {
    for (const char* key : {"FirstRunConfigDone", "RDPEnabled", "VNCEnabled", "RTCEnabled"}) {
      config_.ResetValue(key);
    }
    if (c.enabled) SetBool(c.enabled, true);
    Create();
    EXPECT_EQ(config_.GetRTCEnabled(), c.rtcAfter) << (c.enabled ? c.enabled : "none");
    EXPECT_TRUE(config_.GetFirstRunConfigDone());
    server_.reset();
  }
}

TEST_F(ConnectServerTest, MachineIdChangeIsLoggedStoredThenCurrent) {
  config_.SetUniqueDeviceID("S-1-5-21-1-2-3");
  Create();
  EXPECT_TRUE(
      log_->Contains("Unique id has changed: S-1-5-21-1-2-3 -> " + std::string(kMachineSid)));
  EXPECT_EQ(config_.GetUniqueDeviceID(), kMachineSid);
  server_.reset();

  // Without a machine id the stored one stays.
  ResetUniqueDeviceIdForTesting();
  win32::sim::FailAlways("LookupAccountNameW", 1332);
  config_.SetUniqueDeviceID("S-1-5-21-1-2-3");
  Create();
  win32::sim::ClearFaults();
  EXPECT_TRUE(log_->Contains("Could not get unique id"));
  EXPECT_EQ(config_.GetUniqueDeviceID(), "S-1-5-21-1-2-3");
}

TEST_F(ConnectServerTest, ClonePreparationDropsWhatBelongsToTheOriginalMachine) {
  ConnectTokens tokens;
  tokens.tokens = {Token("", "dev"), Token("ann@x.io", "t1")};
  config_.SetServerAuthTokens(tokens);
  config_.SetDoCloneSetupOnNextRun(true);
  ASSERT_TRUE(WriteSharedValue("CrashReportingId", "original-id"));
  win32::sim::ClearCalls();
  Create();
  EXPECT_THAT(TokenEmails(config_), ElementsAre("ann@x.io"));
  const HostIdentity stored = StoredIdentity();
  EXPECT_NE(stored.certificate, SharedIdentity().certificate);
  EXPECT_NE(stored.key, SharedIdentity().key);
  EXPECT_TRUE(IsMatchingHostIdentity(stored.certificate, stored.key));
  EXPECT_EQ(server_->HostCertificateDer(), stored.certificate);
  // Emptied by the preparation, then made anew.
  int crashIdWrites = 0;
  for (const auto& call : win32::sim::Calls("RegSetValueExW")) {
    crashIdWrites += call.subject == "CrashReportingId" ? 1 : 0;
  }
  EXPECT_EQ(crashIdWrites, 2);
  EXPECT_TRUE(IsUuidString(ReadSharedValue("CrashReportingId")));
  EXPECT_FALSE(config_.GetDoCloneSetupOnNextRun());
  EXPECT_TRUE(log_->Contains("Setting up clone now..."));
  EXPECT_TRUE(log_->Contains("Done setting up clone!"));
}

TEST_F(ConnectServerTest, UnusableStoredIdentityIsReplaced) {
  const HostIdentity other = GenerateIdentity();
  struct Case {
    const char* what;
    std::string certificate;  // base64 as stored
    std::string key;
  };
  const Case cases[] = {
      {"swapped key", Base64Encode(SharedIdentity().certificate), Base64Encode(other.key)},
      {"unreadable certificate", "bm90IGEgY2VydGlmaWNhdGU=", Base64Encode(SharedIdentity().key)},
      {"no certificate", "", Base64Encode(SharedIdentity().key)},
  };
  for (const Case& c : cases) {
    config_.SetServerSelfSignedCertDer(c.certificate);
    config_.SetServerSelfSignedPrivateDer(c.key);
    log_->Clear();
    Create();
    const HostIdentity stored = StoredIdentity();
    EXPECT_TRUE(log_->Contains("Generating identity...")) << c.what;
    EXPECT_TRUE(log_->Contains("Identity generated")) << c.what;
    EXPECT_TRUE(IsMatchingHostIdentity(stored.certificate, stored.key)) << c.what;
    EXPECT_NE(stored.key, SharedIdentity().key) << c.what;
    EXPECT_EQ(server_->HostCertificateDer(), stored.certificate) << c.what;
    server_.reset();
  }
}

TEST_F(ConnectServerTest, HostKeyIsStoredOnlyInProtectedForm) {
  test::ScopedQtSettingsPath settingsPath;
  auto qt = std::make_unique<QtConnectConfig>();
  store_ = qt.get();
  Create();
  const std::string keyText = qt->GetServerSelfSignedPrivateDer();
  const std::string key = Base64DecodeToString(keyText);
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(IsMatchingHostIdentity(Base64DecodeToString(qt->GetServerSelfSignedCertDer()), key));
  EXPECT_EQ(server_->HostCertificateDer(), Base64DecodeToString(qt->GetServerSelfSignedCertDer()));
  server_.reset();
  qt.reset();
  for (const std::string& directory : {root_.path().string(), settingsPath.path()}) {
    EXPECT_THAT(test::FilesHolding(directory, keyText), IsEmpty());
    EXPECT_THAT(test::FilesHolding(directory, key), IsEmpty());
  }
}

// ---- Settings application ----

std::vector<std::string> SharedValueWrites() {
  std::vector<std::string> names;
  for (const auto& call : win32::sim::Calls("RegSetValueExW")) names.push_back(call.subject);
  return names;
}

TEST_F(ConnectServerTest, StartPublishesTheSharedValuesAndMakesTheCrashIdOnce) {
  ConnectTokens tokens;
  tokens.tokens = {Token("ann@x.io", "t1"), Token("", "dev")};
  config_.SetServerAuthTokens(tokens);
  config_.SetUpdateType(2);
  SetBool("SendFeedback", false);
  win32::sim::ClearCalls();
  Create();
  EXPECT_THAT(SharedValueWrites(),
              ElementsAre("QuelmId", "SilentUpdateInstall", "SendFeedback", "UpdateType",
                          "UpdateRolloutGroup", "AutoStart", "ConnectPath", "CrashReportingId"));
  EXPECT_EQ(ReadSharedValue("QuelmId"), "s-dev");
  EXPECT_EQ(ReadSharedValue("SilentUpdateInstall"), "1");
  EXPECT_EQ(ReadSharedValue("SendFeedback"), "0");
  EXPECT_EQ(ReadSharedValue("UpdateType"), "2");
  EXPECT_EQ(ReadSharedValue("UpdateRolloutGroup"), std::to_string(config_.GetUpdateRolloutGroup()));
  EXPECT_EQ(ReadSharedValue("ConnectPath"), GetModuleFilePath());
  const std::string crashId = ReadSharedValue("CrashReportingId");
  EXPECT_TRUE(IsUuidString(crashId)) << crashId;

  server_.reset();
  Create();
  EXPECT_EQ(ReadSharedValue("CrashReportingId"), crashId);
}

TEST_F(ConnectServerTest, ABurstOfChangesRewritesTheSharedValuesOnce) {
  CreateReady();
  win32::sim::ClearCalls();
  auto step = [this](uint64_t ms) {
    clock_.AdvanceMs(ms);
    Pump();
  };
  config_.SetUpdateType(1);
  step(10);
  SetBool("SendFeedback", false);
  step(10);
  SetBool("AutoStart", false);
  step(4);
  EXPECT_THAT(SharedValueWrites(), IsEmpty());
  step(1);
  const std::vector<std::string> once{"QuelmId",    "SilentUpdateInstall", "SendFeedback",
                                      "UpdateType", "UpdateRolloutGroup",  "AutoStart",
                                      "ConnectPath"};
  EXPECT_EQ(SharedValueWrites(), once) << "the crash id exists and stays";
  EXPECT_EQ(ReadSharedValue("UpdateType"), "1");
  EXPECT_EQ(ReadSharedValue("SendFeedback"), "0");
  EXPECT_EQ(ReadSharedValue("AutoStart"), "0");

  step(30);
  config_.SetUpdateType(3);
  step(25);
  EXPECT_EQ(SharedValueWrites().size(), 2 * once.size());
  EXPECT_EQ(ReadSharedValue("UpdateType"), "3");
}

TEST_F(ConnectServerTest, UserTokensReachTheClientOnlyWhileRemoteAccessUsersAreAllowed) {
  CreateReady();
  ConnectToken team = Token("bob@x.io", "t2");
  team.teamname = "Ops";
  ConnectTokens tokens;
  tokens.tokens = {Token("", "dev"), Token("ann@x.io", "t1"), team};
  config_.SetServerAuthTokens(tokens);
  EXPECT_EQ(client_->authTokens, tokens);
  SetBool("AllowAddRemoteAccessUsers", false);
  std::vector<std::string> emails;
  for (const ConnectToken& token : client_->authTokens.tokens) emails.push_back(token.email);
  EXPECT_THAT(emails, ElementsAre("", "bob@x.io"));
  SetBool("AllowAddRemoteAccessUsers", true);
  EXPECT_EQ(client_->authTokens, tokens);
}

TEST_F(ConnectServerTest, CloudSwitchAndEnvironmentCycleTheConnection) {
  CreateReady();
  client_->Attempt(true);
  calls_.clear();
  config_.ValueChanged("ConnectToQuelm");  // on, and signed on: nothing to do
  EXPECT_THAT(calls_, IsEmpty());
  SetBool("ConnectToQuelm", false);
  EXPECT_THAT(calls_, ElementsAre("Disconnect"));
  SetBool("ConnectToQuelm", true);
  EXPECT_THAT(calls_, ElementsAre("Disconnect", "Reconnect"));

  calls_.clear();
  client_->Drop();
  config_.SetCloudEnvironment(CloudEnvironmentConfig::Local);
  EXPECT_EQ(config_.Suffix(), "localhost");
  EXPECT_EQ(CloudEnvironmentConfig::Instance().Get().name, "localhost");

  ::setenv("ZARN_ENV", "", 1);
  calls_.clear();
  config_.SetCloudEnvironment(CloudEnvironmentConfig::Staging);
  Pump();
  ::unsetenv("ZARN_ENV");
  EXPECT_TRUE(log_->Contains("ZARN_ENV set \u2014 overriding saved cloud environment"));
  EXPECT_EQ(CloudEnvironmentConfig::Instance().Get().name, "localhost") << "pinned by ZARN_ENV";
  EXPECT_EQ(calls_.front(), "Disconnect");
  EXPECT_EQ(calls_.back(), "Reconnect");
  config_.SetCloudEnvironment(CloudEnvironmentConfig::Production);
  EXPECT_EQ(config_.Suffix(), "");
}

TEST_F(ConnectServerTest, KeepAwakePolicyChangesAreAppliedOnTheServersRunner) {
  CreateReady();
  EXPECT_TRUE(log_->Contains("Wake policy is: No override"));
  EXPECT_EQ(server_->KeepAwakePolicy().AppliedState(), false);
  // A pipe client writes the setting on another thread.
  std::thread writer([this] { config_.SetValueFromString("WakePolicy", "1"); });
  writer.join();
  EXPECT_EQ(server_->KeepAwakePolicy().Policy(), 0) << "handed to the runner";
  Pump();
  EXPECT_EQ(server_->KeepAwakePolicy().Policy(), 1);
  EXPECT_EQ(server_->KeepAwakePolicy().AppliedState(), true);
}

// ---- Announced servers and sessions ----

TEST_F(ConnectServerTest, LocalServersAreRebuiltOnceAfterABurstOfChanges) {
  SetBool("RDPEnabled", true);
  SetBool("VNCEnabled", true);
  config_.SetComputerName("Desk");
  std::vector<MacAddress> stored;
  for (int i = 0; i < 20; ++i) stored.push_back(Mac(static_cast<uint8_t>(i)));
  config_.SetMacAddresses(MacAddressesToBytes(stored) + std::string("\x01\x02", 2));
  CreateReady();
  ASSERT_FALSE(config_.GetRTCEnabled());
  client_->tunnelServers.clear();

  config_.SetRDPPort(3390);
  AdvanceMs(50);
  config_.SetVNCPort(5901);
  clock_.AdvanceMs(49);
  Pump();
  EXPECT_THAT(client_->tunnelServers, IsEmpty());
  clock_.AdvanceMs(1);
  Pump();
  ASSERT_EQ(client_->tunnelServers.size(), 1u);
  const auto& list = client_->tunnelServers[0];
  ASSERT_EQ(list.servers.size(), 2u);
  const std::map<std::string, std::string> properties{
      {"name", "Desk"}, {"os", "win"}, {"os-ver", "10.0.0.19045"}};
  EXPECT_EQ(list.servers[0].protocol, "rdp");
  EXPECT_EQ(list.servers[0].address, "127.0.0.1");
  EXPECT_EQ(list.servers[0].port, 3390);
  EXPECT_EQ(list.servers[1].protocol, "vnc");
  EXPECT_EQ(list.servers[1].port, 5901);
  for (const ConnectServerInfo& server : list.servers) {
    EXPECT_EQ(server.properties, properties);
    EXPECT_EQ(server.name, "Desk");
    EXPECT_EQ(server.winUser, "");
  }
  EXPECT_EQ(list.macs, std::vector<MacAddress>(stored.begin(), stored.begin() + 16));
  EXPECT_TRUE(list.v2);
  EXPECT_EQ(sessions_->tunnelServers.size(), 2u);
  EXPECT_TRUE(log_->Contains("RDP Sever enabled. Port: 3390"));
  EXPECT_TRUE(log_->Contains("VNC Sever enabled. Port: 5901"));

  SetBool("VNCEnabled", false);
  SetBool("RTCEnabled", true);
  config_.SetInitialUserAccount("alice");
  AdvanceMs(100);
  ASSERT_EQ(client_->tunnelServers.size(), 2u);
  const auto& next = client_->tunnelServers[1].servers;
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1].protocol, "rtc");
  EXPECT_EQ(next[1].address, "");
  EXPECT_EQ(next[1].port, 0);
  EXPECT_EQ(next[1].winUser, "alice");
  EXPECT_EQ(next[1].properties.at("winuser"), "alice");
}

ActiveConnectionInfo Session(const std::string& id, uint32_t authType, int32_t bridgeType,
                             const std::string& email, const std::string& address) {
  ActiveConnectionInfo info;
  info.connectionId = id;
  info.authType = authType;
  info.peer.bridgeKind = bridgeType;
  info.peer.peerInfo.set_email(email);
  info.peer.peerInfo.set_ip_address(address);
  info.peer.directPeerAddress = address;
  return info;
}

TEST_F(ConnectServerTest, ActiveSessionsAreAnnouncedFiveSecondsAfterAChangeAndWithdrawnWhenOff) {
  SetBool("AnnounceActiveSessions", true);
  CreateReady();
  int changes = 0;
  server_->ActiveConnectionsChanged.connect([&] { ++changes; });
  client_->connectedSessions.clear();
  sessions_->infos = {Session("c1", 1, 1, "ann@x.io", "203.0.113.5"),
                      Session("c2", 3, 2, "", "192.168.1.7"), Session("c3", 2, 0, "x", "y"),
                      Session("c4", 9, 1, "bob@x.io", "")};
  sessions_->ActiveConnectionsChanged();
  AdvanceMs(1000);
  sessions_->ActiveConnectionsChanged();
  EXPECT_EQ(changes, 2);
  AdvanceMs(3950);
  EXPECT_THAT(client_->connectedSessions, IsEmpty());
  AdvanceMs(50);
  ASSERT_EQ(client_->connectedSessions.size(), 1u);
  const auto& list = client_->connectedSessions[0];
  ASSERT_EQ(list.size(), 4u);
  struct Expected {
    const char* id;
    int type;
    const char* email;
    const char* address;
  };
  const Expected expected[] = {{"c1", 1, "ann@x.io", "203.0.113.5"},
                               {"c2", 4, "", "192.168.1.7"},
                               {"c3", 2, "", ""},
                               {"c4", 0, "bob@x.io", ""}};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].connection_id(), expected[i].id);
    EXPECT_EQ(list[i].session_type(), expected[i].type) << expected[i].id;
    ASSERT_EQ(list[i].users_size(), 1);
    EXPECT_EQ(list[i].users(0).email(), expected[i].email);
    EXPECT_EQ(list[i].users(0).ip_address(), expected[i].address);
    EXPECT_FALSE(list[i].users(0).has_email() && std::string(expected[i].email).empty());
  }

  // Turned off: the viewers leave the presence once; later changes announce nothing.
  SetBool("AnnounceActiveSessions", false);
  Pump();
  ASSERT_EQ(client_->connectedSessions.size(), 2u);
  EXPECT_THAT(client_->connectedSessions[1], IsEmpty());
  sessions_->ActiveConnectionsChanged();
  AdvanceMs(5000);
  server_->Connect();
  Pump();
  EXPECT_EQ(client_->connectedSessions.size(), 2u);
}

// A port nothing listens on now.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  return acceptor.local_endpoint().port();
}

bool Refuses(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  return error == asio::error::connection_refused;
}

TEST_F(ConnectServerTest, LanServerFollowsItsSettingsAndRestartsOnlyOnAPortChange) {
  const uint16_t first = FreePort();
  uint16_t second = FreePort();
  while (second == first) second = FreePort();
  config_.SetRtcLocalServerPort(first);
  SetBool("RtcLocalServer", true);
  CreateReady();
  EXPECT_TRUE(log_->Contains("Started listening: 0.0.0.0:" + std::to_string(first)));
  EXPECT_FALSE(Refuses(first));

  config_.SetRtcLocalServerPort(second);
  EXPECT_FALSE(Refuses(first)) << "handed to the server's runner";
  Pump();
  EXPECT_TRUE(Refuses(first));
  // The new port serves TLS with the host's certificate.
  cloud::viewer::LanSignallingOptions options;
  options.port = second;
  options.hello = false;
  CertificateHolder holder;
  {
    const auto* bytes = reinterpret_cast<const unsigned char*>(SharedIdentity().certificate.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(SharedIdentity().certificate.size()));
    ASSERT_TRUE(holder.Set(cert));
    X509_free(cert);
  }
  options.fingerprint = GetCertificateFingerprint(holder);
  cloud::viewer::LanSignalling viewer(options);
  auto opened = std::async(std::launch::async, [&] { return viewer.Open(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (opened.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    Pump();  // the session is made on the server's runner
  }
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(opened.get()) << viewer.Error();

  // The same port again, or a change while switched off, starts nothing.
  auto stops = [this] {
    const auto lines = log_->Messages();
    return std::count(lines.begin(), lines.end(), "Stopping RTC local");
  };
  EXPECT_EQ(stops(), 1);
  config_.ValueChanged("RtcLocalServerPort");
  Pump();
  EXPECT_EQ(stops(), 1);
  SetBool("RtcLocalServer", false);
  Pump();
  EXPECT_EQ(stops(), 2);
  EXPECT_TRUE(Refuses(second));
  config_.SetRtcLocalServerPort(first);
  Pump();
  EXPECT_TRUE(Refuses(first));
  EXPECT_EQ(stops(), 2);
}

}  // namespace
}  // namespace zarn
