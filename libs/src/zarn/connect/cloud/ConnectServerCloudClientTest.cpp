#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudServer.h"
#include "cloud/FrameCodec.h"
#include "cloud/TestProxy.h"
#include "testing/LoopbackServer.h"
#include "viewer/LanSignalling.h"
#include "win32/SimCore.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/cloud/CloudProtocol.h"
#include "zarn/connect/cloud/ConnectServer.h"
#include "zarn/connect/cloud/ConnectZarn.h"
#include "zarn/connect/cloud/KeldsPolicy.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"

// The connect server with the real signalling client against the cloud stand-in on loopback.

namespace zarn {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

class ConnectServerCloudTest : public ::testing::Test {
 protected:
  ConnectServerCloudTest() : saved_(CloudEnvironmentConfig::Instance().Get()) {
    // Keeps the server from applying the saved environment over the stand-in's endpoints.
    ::setenv("ZARN_ENV", "localhost", 1);
    const cloud::sim::Endpoints ep = cloud_.Start();
    CloudEnvironmentConfig::Endpoints endpoints;
    endpoints.signalingAddress = ep.signallingAddress;
    // Only the proxy detection reads the URL: a name the environment's proxy applies to.
    endpoints.signalingUrl = "https://signal.zarn.test";
    endpoints.restBaseUrl = ep.restBaseUrl;
    endpoints.webAppUrl = ep.webUrl;
    endpoints.name = "localhost";
    endpoints.tls = false;
    endpoints.local = true;
    CloudEnvironmentConfig::Instance().SetEndpointsForTesting(endpoints);
  }
  ~ConnectServerCloudTest() override {
    server_.reset();
    CloudEnvironmentConfig::Instance().SetEndpointsForTesting(saved_);
    for (const char* name : {"http_proxy", "https_proxy", "ZARN_ENV"}) ::unsetenv(name);
  }

  void Create(ConnectServer::Parts parts = {}) {
    server_ = std::make_unique<ConnectServer>(Logger::Instance()->CreateComponent("test", {}),
                                              &config_, std::move(parts));
    server_->StateChanged.connect(
        [this](IConnectServer*, IConnectServer::State from, IConnectServer::State to) {
          std::lock_guard lock(mutex_);
          states_.push_back(std::to_string(from) + ">" + std::to_string(to));
          changed_.notify_all();
        });
  }

  std::vector<std::string> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Waits until `count` state changes ended in `state`.
  bool WaitForState(IConnectServer::State state, int count) {
    const std::string suffix = ">" + std::to_string(state);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      int seen = 0;
      for (const std::string& change : states_) seen += change.ends_with(suffix) ? 1 : 0;
      return seen >= count;
    });
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  cloud::sim::CloudServer cloud_{cloud::sim::CloudOptions{}};
  CloudEnvironmentConfig::Endpoints saved_;
  test::InMemoryConnectConfig config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> states_;
  std::unique_ptr<ConnectServer> server_;
};

TEST_F(ConnectServerCloudTest, SignsOnWithOneStateChangePerStep) {
  Create();
  auto* client = dynamic_cast<ConnectZarn*>(&server_->Client());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->reconnectCapSecs.load(), 180u);
  EXPECT_TRUE(client->acceptUnauthorizedMessages.load());
  EXPECT_EQ(server_->GetRtcThread(), client->GetThread());
  server_->Connect();
  ASSERT_TRUE(WaitForState(IConnectServer::SignedOn, 1)) << cloud_.Transcript();
  EXPECT_THAT(States(), ElementsAre("0>1", "1>2"));
  EXPECT_EQ(server_->GetState(), IConnectServer::SignedOn);
  EXPECT_TRUE(log_->Contains("Signing in..."));
  EXPECT_TRUE(log_->Contains("Signed on"));
}

TEST_F(ConnectServerCloudTest, SwitchedOffStaysOffTheCloud) {
  config_.SetValueFromString("ConnectToQuelm", "false");
  std::unique_ptr<ThreadRunnerStdThread> worker =
      ThreadRunnerStdThread::Create("test.mac", ThreadPriority::Normal);
  ConnectServer::Parts parts;
  parts.macWorker = worker.get();
  Create(std::move(parts));
  // Once the addresses are known a sign-in would be posted at once, not after a delay.
  worker->RunSync([] {});
  server_->GetRunner()->RunSync([] {});
  ASSERT_TRUE(server_->MacListKnown());

  server_->Connect();
  EXPECT_TRUE(log_->Contains("Not connecting because connect to quelm is disabled"));
  // A posted sign-in, and the attempt it would post in turn, would have run by now.
  server_->GetRunner()->RunSync([] {});
  server_->GetRunner()->RunSync([] {});
  EXPECT_FALSE(cloud_.WaitForConnections(1, 0ms));
  EXPECT_FALSE(log_->Contains("Signing in..."));
  EXPECT_THAT(States(), ::testing::IsEmpty());
}

TEST_F(ConnectServerCloudTest, RefusedSignOnsRotateTheProxy) {
  cloud::sim::TestProxy socks(cloud::sim::ProxyKind::Socks5);
  cloud::sim::TestProxy http(cloud::sim::ProxyKind::HttpConnect);
  const uint16_t socksPort = socks.Start();
  const uint16_t httpPort = http.Start();
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(httpPort)).c_str(), 1);
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(httpPort)).c_str(), 1);
  config_.SetProxyType(ProxyInfo::Socks5);
  config_.SetProxyAddress("127.0.0.1:" + std::to_string(socksPort));
  cloud::sim::FaultRule refuse;
  refuse.trigger = cloud::sim::FaultTrigger::Connect;
  refuse.action = cloud::sim::FaultAction::Close;
  refuse.closeCode = 3;
  refuse.count = 5;
  cloud_.Faults().Add(refuse);

  // A pool of one thread, so that the test can wait for the detection it runs.
  std::unique_ptr<ThreadRunnerStdThread> pool =
      ThreadRunnerStdThread::Create("test.pool", ThreadPriority::Normal);
  ConnectServer::Parts parts;
  parts.pool = pool.get();
  Create(std::move(parts));

  std::vector<std::string> roads;
  size_t viaSocks = 0;
  size_t viaHttp = 0;
  auto noteRoad = [&] {
    const size_t socksNow = socks.Connections().size();
    const size_t httpNow = http.Connections().size();
    roads.push_back(socksNow > viaSocks ? "socks5" : httpNow > viaHttp ? "detected" : "none");
    viaSocks = socksNow;
    viaHttp = httpNow;
  };
  server_->Connect();
  for (int failure = 1; failure <= 5; ++failure) {
    ASSERT_TRUE(WaitForState(IConnectServer::Disconnected, failure)) << cloud_.Transcript();
    noteRoad();
    // The detection started by the first attempt has come back to the signalling thread.
    pool->RunSync([] {});
    server_->GetRunner()->RunSync([] {});
    server_->Connect();
  }
  ASSERT_TRUE(WaitForState(IConnectServer::SignedOn, 1)) << cloud_.Transcript();
  noteRoad();
  EXPECT_THAT(roads, ElementsAre("socks5", "socks5", "detected", "socks5", "none", "detected"));
  EXPECT_TRUE(
      log_->Contains("Auto Detected Proxy: Type=2, Address=127.0.0.1:" + std::to_string(httpPort)));
  server_.reset();
}

// A cloud that writes frames without pause must not keep the signalling thread, which also
// serves the LAN server: the reader hands the thread back after each batch. The flood is a
// blocking writer, so the signalling socket never runs dry while the host reads; the LAN
// viewer's hello is sent and answered while the writer keeps going. Frames the host skips
// unread count as much as those it handles.
struct FloodCase {
  const char* name;
  std::string frame;
};

class ConnectServerFloodTest : public ConnectServerCloudTest,
                               public ::testing::WithParamInterface<FloodCase> {};

TEST_P(ConnectServerFloodTest, ALanHelloIsAnsweredWithinASecondWhileTheCloudFloods) {
  rtc::test::LoopbackServer cloud(30000);
  CloudEnvironmentConfig::Endpoints endpoints = CloudEnvironmentConfig::Instance().Get();
  endpoints.signalingAddress = "127.0.0.1:" + std::to_string(cloud.port());
  CloudEnvironmentConfig::Instance().SetEndpointsForTesting(endpoints);
  uint16_t lanPort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    lanPort = probe.local_endpoint().port();
  }
  config_.SetRtcLocalServerPort(lanPort);
  config_.SetValueFromString("RtcLocalServer", "true");
  Create();
  ASSERT_TRUE(log_->Contains("Started listening: 0.0.0.0:" + std::to_string(lanPort)));
  server_->Connect();
  ASSERT_TRUE(cloud.Accept());
  connect::ConnectServerMesg connected;
  connected.mutable_connected();
  ASSERT_TRUE(cloud.Write(cloud::sim::FrameCodec::Frame(connected)));
  ASSERT_TRUE(WaitForState(IConnectServer::SignedOn, 1));

  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += GetParam().frame;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flooded{0};
  std::thread flood([&] {
    while (!stop && cloud.Write(chunk)) flooded += chunk.size();
  });
  auto floodPasses = [&](uint64_t mark) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (flooded <= mark && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return flooded > mark;
  };
  const bool flooding = floodPasses(4 * kReadBatchBytes);

  cloud::viewer::LanSignallingOptions options;
  options.port = lanPort;
  options.hello = false;
  options.pingEvery = cloud::viewer::Timeout(0);
  cloud::viewer::LanSignalling viewer(options);
  const bool opened = flooding && viewer.Open();
  const auto sent = std::chrono::steady_clock::now();
  if (opened) viewer.SendHello();
  const bool answered =
      opened && viewer.WaitFor([](const auto& received) { return !received.empty(); }, kWait);
  const auto took = std::chrono::steady_clock::now() - sent;
  const uint64_t atAnswer = flooded;
  // Still flooding well after the answer: the hello was answered in the middle of the flood.
  const bool goesOn = answered && floodPasses(atAnswer + 2 * kReadBatchBytes);
  // The host goes on reading, so the writer's last write ends.
  stop = true;
  flood.join();
  cloud.CloseClient();

  ASSERT_TRUE(flooding);
  ASSERT_TRUE(opened) << viewer.Error();
  ASSERT_TRUE(answered);
  EXPECT_EQ(viewer.ServerHellos(), 1u);
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(goesOn);
  server_.reset();
}

INSTANTIATE_TEST_SUITE_P(Frames, ConnectServerFloodTest,
                         ::testing::Values(
                             // Of a kind this host does not know: read, parsed and ignored.
                             FloodCase{"UnknownKind", cloud::sim::FrameCodec::WithUnknownField(
                                                          connect::ConnectServerMesg())},
                             // Logged and skipped.
                             FloodCase{"Unparsable", cloud::sim::FrameCodec::UnparsableBody()}),
                         [](const auto& info) { return std::string(info.param.name); });

// The presence at the stand-in: how many updates it got after the sign-on, and the last one.
std::pair<int, connect::ConnectZarnMesg> PresenceAt(cloud::sim::CloudServer& cloud,
                                                    const std::string& deviceId) {
  connect::ConnectZarnMesg parsed;
  const auto view = cloud.Device(deviceId);
  if (!view) return {0, parsed};
  cloud::sim::FrameCodec::ParseDelimited(view->presence, parsed);
  return {view->presenceUpdates, parsed};
}

std::vector<std::string> ServerNames(const connect::ConnectZarnMesg& presence) {
  std::vector<std::string> names;
  for (const auto& server : presence.server_list().servers()) {
    for (const auto& property : server.properties()) {
      if (property.key() == "name")
        names.push_back(server.protocol_name() + " " + property.value());
    }
  }
  return names;
}

TEST_F(ConnectServerCloudTest, ServerSettingsBurstReachesThePresenceInOneUpdate) {
  const cloud::sim::DeviceId deviceId = cloud_.EnrolDevice();
  ConnectTokens tokens;
  tokens.tokens = {ConnectToken("", cloud_.DeviceToken(deviceId), "", "", "", "", TimeVal())};
  config_.SetServerAuthTokens(tokens);
  config_.SetValueFromString("RDPEnabled", "true");
  config_.SetValueFromString("VNCEnabled", "true");
  config_.SetComputerName("Desk");
  std::vector<MacAddress> macs;
  for (uint8_t i = 0; i < 20; ++i) macs.push_back(MacAddress(MacAddress::Bytes{2, 0, 0, 0, 0, i}));
  config_.SetMacAddresses(MacAddressesToBytes(macs));
  // The adapters add nothing, so the stored addresses are the presence's.
  ConnectServer::Parts parts;
  parts.readMacAddresses = [] { return std::vector<MacAddress>{}; };
  Create(std::move(parts));
  connect::ClientInfo host;
  host.set_client_type(connect::ClientInfo::Connect);
  server_->Client().SetClientInfo(host);
  server_->Connect();
  ASSERT_TRUE(cloud_.WaitForSignOn(deviceId, kWait)) << cloud_.Transcript();
  server_->GetRunner()->RunSync([] {});
  server_->GetRunner()->RunSync([] {});

  const auto before = PresenceAt(cloud_, deviceId);
  EXPECT_THAT(ServerNames(before.second), ElementsAre("rdp Desk", "vnc Desk"));
  EXPECT_EQ(before.second.server_list().mac_addresses_size(), 16);
  EXPECT_EQ(before.second.server_list().mac_addresses(15), MacAddressesToBytes({macs[15]}));
  EXPECT_THAT(cloud_.Violations(), ::testing::IsEmpty());

  // Ports are not part of the presence; the name changed with them is.
  config_.SetRDPPort(3390);
  config_.SetVNCPort(5901);
  config_.SetComputerName("Renamed");
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  auto now = PresenceAt(cloud_, deviceId);
  while (ServerNames(now.second) != std::vector<std::string>{"rdp Renamed", "vnc Renamed"} &&
         std::chrono::steady_clock::now() < deadline) {
    now = PresenceAt(cloud_, deviceId);
  }
  ASSERT_THAT(ServerNames(now.second), ElementsAre("rdp Renamed", "vnc Renamed"));
  server_->GetRunner()->RunSync([] {});
  server_->GetRunner()->RunSync([] {});
  EXPECT_EQ(PresenceAt(cloud_, deviceId).first, before.first + 1);
}

// A team configuration that forbids account tokens keeps them off every later sign-in, not only
// off the update sent when it arrived.
TEST_F(ConnectServerCloudTest, TeamConfigWithoutRemoteAccessUsersKeepsAccountTokensOffSignIns) {
  const cloud::sim::DeviceId deviceId = cloud_.EnrolDevice();
  const std::string device = cloud_.DeviceToken(deviceId);
  cloud_.AddAccount({"ann@x.io", "Ann", "", ""});
  const std::string account = cloud_.IssueAccountToken("ann@x.io");
  ConnectTokens tokens;
  tokens.tokens = {ConnectToken("", device, "", "", "", "", TimeVal()),
                   ConnectToken("ann@x.io", account, "Ann", "", "", "", TimeVal())};
  config_.SetServerAuthTokens(tokens);
  KeldsPolicy policy(Logger::Instance()->CreateComponent("test", {}), config_);
  Create();
  connect::ClientInfo host;
  host.set_client_type(connect::ClientInfo::Connect);
  server_->Client().SetClientInfo(host);
  server_->Connect();
  ASSERT_TRUE(cloud_.WaitForSignOn(deviceId, kWait)) << cloud_.Transcript();
  EXPECT_THAT(cloud_.Device(deviceId)->tokens, ElementsAre(device, account));

  connect::ConnectDeviceConfig team;
  team.set_config_name("team-a");
  team.set_allow_add_remote_access_users(false);
  cloud_.SetDeviceConfig(deviceId, team);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (config_.GetAllowAddRemoteAccessUsers() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(config_.GetAllowAddRemoteAccessUsers());

  server_->Disconnect();
  ASSERT_TRUE(WaitForState(IConnectServer::Disconnected, 1)) << cloud_.Transcript();
  server_->Connect();
  ASSERT_TRUE(cloud_.WaitForSignOn(deviceId, kWait, 2)) << cloud_.Transcript();
  EXPECT_THAT(cloud_.Device(deviceId)->tokens, ElementsAre(device));
  server_.reset();
}

}  // namespace
}  // namespace zarn
