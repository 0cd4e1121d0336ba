/*
 * Tests the service without real pipes, processes or waiting. The fixture replaces its seams with
 * recorders and with runners and a watchdog on a manual clock, so a test moves time itself and
 * then compares what was recorded. Work that crosses threads shows up only after the receiving
 * runner has been driven, which is why many checks follow RunUntilIdle. The signalling thread is
 * real, so shared records are locked or atomic.
 */
#include "zarn/connect/app/ConnectService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "win32/Processes.h"
#include "win32/SimCore.h"
#include "zarn/base/Event.h"
#include "zarn/base/Uuid.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/platform/win/testing/ManualWatchdog.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

using test::ManualWatchdog;

// A proxy client that records its start and ends when the test says.
struct RecordedProxyClient : InProcessProxyClient {
  // The alive counter goes up here and down in the destructor, so a test can see when the launcher
  // has let go of a client. Both pointers belong to the fixture, which must outlive the client.
  RecordedProxyClient(InProcessProxyClient::Kind kind, std::vector<std::string>* starts,
                      std::atomic<int>* alive)
      : kind(kind), starts(starts), alive(alive) {
    ++*alive;
  }
  ~RecordedProxyClient() override { --*alive; }
  void Start(const std::string& endpointName) override { starts->push_back(endpointName); }

  InProcessProxyClient::Kind kind;
  std::vector<std::string>* starts;
  std::atomic<int>* alive;
};

// A session-proxy server without sessions that keeps what the owner hands it.
class HandedOverSessions : public SessionsServer {
 public:
  // Returns a copy made under the lock, because the server may ask from its own thread while the
  // test replaces the list.
  std::vector<ActiveConnectionInfo> GetActiveConnectionInfos() override {
    std::lock_guard<std::mutex> lock(mutex);
    return connections;
  }
  // Replaces the whole list and announces nothing; the test must call OnActiveConnectionsChanged
  // itself.
  void SetConnections(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(mutex);
    connections.clear();
    for (const std::string& id : ids) {
      ActiveConnectionInfo info;
      info.connectionId = id;
      connections.push_back(info);
    }
  }
  const ActiveConnectionInfo* FindActiveConnectionInfo(const std::string&) override {
    return nullptr;
  }
  void CloseConnection(const std::string&, int32_t) override {}
  bool SendControlPeerAndEvent(const std::string&, const rtcproto::ControlPeerAndEvent&) override {
    return false;
  }
  void SetInteractiveAuthResult(const std::string&, const ClientIdentity&, int, uint32_t) override {
  }
  void SetProxy(const rtc::ProxyInfo&) override {}
  void SetIceServers(const std::vector<ConnectInterface::IceServer>&) override {}
  void SetEventReporter(ConnectEventReporter* value) override { reporter = value; }
  void SetLauncher(IDesktopProxyLauncher* value) override { launcher = value; }

  // Atomic because the server may set these from a different thread than the one the test reads
  // them on.
  std::atomic<ConnectEventReporter*> reporter{nullptr};
  std::atomic<IDesktopProxyLauncher*> launcher{nullptr};
  std::mutex mutex;
  std::vector<ActiveConnectionInfo> connections;
};

// Builds a service that is not a Windows service and has no pipe endpoints, so tests call its
// methods directly and do not use Start. The raw pointers to the watchdog, sessions server and
// proxy clients are borrowed: they hold only as long as the service keeps those objects.
class ConnectServiceTest : public testing::Test {
 protected:
  // `prepare` fills the store before the service is made.
  explicit ConnectServiceTest(const std::function<void(test::InMemoryConnectConfig&)>& prepare = {})
      : mainRunner_(clock_), configRunner_(clock_), releaseRunner_(clock_) {
    // Set before prepare runs, so a derived fixture can still override it.
    config_.SetAutoStart(false);
    if (prepare) prepare(config_);
    ConnectService::Seams seams;
    seams.configRunner = &configRunner_;
    seams.updateReleaseRunner = &releaseRunner_;
    seams.configApplied = [this] { ++configApplied_; };
    // Sets an event where the default would abort the test program.
    seams.terminate = [this] { terminated_.Set(); };
    // Records the length and returns at once. The lock is needed because pauses come from the
    // watchdog's thread as well as from callers of OnTunnelFailed.
    seams.pause = [this](int ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.push_back(ms);
    };
    seams.runProcess = [this](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string line = program;
      // Joins program and arguments with spaces, so a start is compared as one line such as
      // "sc.exe start tvnserver".
      for (const auto& arg : args) line += " " + arg;
      processes_.push_back(line);
    };
    seams.serverParts.makeSessionsServer = [this](const LogComponentPtr&, rtc::Thread*,
                                                  ConnectConfig*, std::vector<ConnectPeerBridge*>) {
      auto sessions = std::make_unique<HandedOverSessions>();
      // Kept before ownership passes to the connect server.
      sessions_ = sessions.get();
      return sessions;
    };
    seams.makeProxyClient = [this](InProcessProxyClient::Kind kind, const LogComponentPtr&) {
      auto client = std::make_unique<RecordedProxyClient>(kind, &proxyStarts_, &proxiesAlive_);
      proxyClients_.push_back(client.get());
      return client;
    };
    seams.makeWatchdog = [this](const LogComponentPtr& log) {
      auto watchdog = std::make_unique<ManualWatchdog>(log, clock_);
      watchdog_ = watchdog.get();
      return watchdog;
    };
    service_ = std::make_unique<ConnectService>(Logger::Instance()->CreateComponent("test", {}),
                                                nullptr, nullptr, nullptr, &config_, &mainRunner_,
                                                dir_.path(), std::move(seams));
  }
  ~ConnectServiceTest() override {
    // Must come first: a test may have left the signalling thread waiting on this event, and the
    // service's destructor runs work on that thread synchronously, so it would be stuck until the
    // wait's 60 s ran out.
    released_.Set();
    service_.reset();
  }

  // The connect server writes the machine-wide shared values.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  test::ManualClock clock_;
  test::ManualRunner mainRunner_;
  test::ManualRunner configRunner_;
  test::ManualRunner releaseRunner_;
  std::atomic<int> configApplied_{0};
  test::ScopedTempDir dir_;
  test::InMemoryConnectConfig config_;
  Event terminated_;
  Event released_;
  std::mutex mutex_;
  std::vector<int> pauses_;
  std::vector<std::string> processes_;
  ManualWatchdog* watchdog_ = nullptr;
  HandedOverSessions* sessions_ = nullptr;
  std::vector<std::string> proxyStarts_;
  std::vector<RecordedProxyClient*> proxyClients_;
  std::atomic<int> proxiesAlive_{0};
  // Declared last so that it is destroyed before the runners, configuration and records its seams
  // refer to, even without the explicit reset.
  std::unique_ptr<ConnectService> service_;
};

TEST_F(ConnectServiceTest, TheConnectServerIsHandedTheReporterAndTheLauncher) {
  ASSERT_NE(sessions_, nullptr);
  EXPECT_EQ(sessions_->reporter.load(), &service_->Reporter());
  EXPECT_NE(sessions_->launcher.load(), nullptr);
}

// Not a Windows service: each viewer's RTC session proxy is a client of the factory the service
// was given, in this process; one that has finished goes, and the next viewer gets a new one.
TEST_F(ConnectServiceTest, RtcSessionProxiesRunInThisProcessOnePerViewer) {
  IDesktopProxyLauncher* launcher = sessions_->launcher.load();
  ASSERT_NE(launcher, nullptr);
  for (const std::string& endpoint : {CreateUuidString(), CreateUuidString()}) {
    IDesktopProxyLauncher::LaunchParameters parameters;
    parameters.arguments = {"--rtcproxy", endpoint};
    uint32_t pid = 0;
    ASSERT_TRUE(launcher->LaunchRtcSessionProxyClient(parameters, &pid));
    // The reported process is the test itself, since the proxy runs in it and no child is started.
    EXPECT_EQ(pid, win32::GetCurrentProcessId());
    ASSERT_FALSE(proxyClients_.empty());
    EXPECT_EQ(proxyClients_.back()->kind, InProcessProxyClient::Kind::RtcSessionProxy);
    EXPECT_EQ(proxyStarts_.back(), endpoint);
    // Exactly one on both passes: the first client is gone before the second is made.
    EXPECT_EQ(proxiesAlive_.load(), 1);
    proxyClients_.back()->Done();
    // Done does not destroy the client on the spot; the removal is a task on the main runner, and
    // the count drops once that has run.
    mainRunner_.RunUntilIdle();
    EXPECT_EQ(proxiesAlive_.load(), 0);
  }
  EXPECT_FALSE(log_->Contains("is not available in this build"));
}

TEST_F(ConnectServiceTest, BlockedSignallingThreadEndsTheProcessAfterTheSecondMissedCheck) {
  ASSERT_NE(watchdog_, nullptr);
  // Time may move only once the watchdog is waiting on the manual clock; an earlier advance could
  // be missed.
  ASSERT_TRUE(watchdog_->AwaitWaits(1));
  // The signalling thread hangs: no heartbeat reaches the watchdog any more.
  service_->Server().GetRunner()->RunAsync(
      [this] { released_.Wait(TimeVal::FromSeconds(60), false); });

  watchdog_->Advance(TimeVal::FromSeconds(30));
  // A zero timeout merely polls: the first check without a heartbeat, at 30 s, must not end the
  // process.
  EXPECT_FALSE(terminated_.Wait(TimeVal(), false));
  watchdog_->Advance(TimeVal::FromSeconds(30));
  // The second check, at 60 s of manual time, does. The 30 s here are real time, an upper limit
  // for the watchdog's thread to get there.
  ASSERT_TRUE(terminated_.Wait(TimeVal::FromSeconds(30), false));
  EXPECT_TRUE(log_->Contains("Watchdog failed - killing server"));
  std::lock_guard<std::mutex> lock(mutex_);
  // The grace pause comes before terminate, so it is already recorded when the event is set.
  EXPECT_EQ(pauses_, std::vector<int>{1000});
}

TEST_F(ConnectServiceTest, ABurstOfChangesIsAppliedOnce200msAfterItsFirstChange) {
  config_.SetValueFromString("ComputerName", "desk-1");
  configRunner_.AdvanceMs(100);
  config_.SetValueFromString("ComputerName", "desk-2");
  config_.SetValueFromString("CloudEventReporting", "true");
  // The burst began at 0 ms and had more changes at 100 ms. This brings the time to 199 ms, one
  // short of the limit; the next step reaches 200 ms and applies the changes once.
  configRunner_.AdvanceMs(99);
  EXPECT_EQ(configApplied_, 0);
  configRunner_.AdvanceMs(1);
  EXPECT_EQ(configApplied_, 1);
  // Shows that the changes made at 100 ms did not schedule an application of their own.
  configRunner_.AdvanceMs(1000);
  EXPECT_EQ(configApplied_, 1);

  // The next change starts the next burst.
  config_.SetValueFromString("ComputerName", "desk-3");
  configRunner_.AdvanceMs(200);
  EXPECT_EQ(configApplied_, 2);
}

TEST_F(ConnectServiceTest, OnlyAFailedVncTunnelStartsTheVncService) {
  // Starts as true so that the first check proves the call resets it for a tunnel it does not
  // handle.
  bool handled = true;
  service_->OnTunnelFailed(&service_->Server(), "rdp", handled);
  EXPECT_FALSE(handled);
  service_->OnTunnelFailed(&service_->Server(), "vnc", handled);
  EXPECT_TRUE(handled);
  std::lock_guard<std::mutex> lock(mutex_);
  // A single entry also proves that the "rdp" call started nothing.
  EXPECT_EQ(processes_, std::vector<std::string>{"sc.exe start tvnserver"});
  EXPECT_EQ(pauses_, std::vector<int>{5000});
}

// A host whose team configuration forbids the LAN server although the local setting allows it.
class TeamForbidsTheLanServerTest : public ConnectServiceTest {
 protected:
  // The values must be in the store before the service is made, because the server's first steps
  // already read the LAN setting.
  TeamForbidsTheLanServerTest()
      : ConnectServiceTest([](test::InMemoryConnectConfig& config) {
          asio::io_context io;
          // Port 0 lets the system pick a free port. The acceptor closes when this function
          // returns, leaving the port for the server, so a missing listener cannot be blamed on a
          // busy port.
          asio::ip::tcp::acceptor free(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
          config.SetRtcLocalServerPort(free.local_endpoint().port());
          config.SetValueFromString("RtcLocalServer", "true");
          connect::ConnectDeviceConfig team;
          team.set_config_name("no-lan");
          team.set_rtc_local_server(false);
          config.SetCloudDeviceConfig(team);
        }) {}
};

TEST_F(TeamForbidsTheLanServerTest, TheLanServerNeverListens) {
  // The local value is true and the team value false; the team value wins.
  EXPECT_FALSE(config_.GetRtcLocalServer());
  service_->ApplyConfig();  // what starting the service applies
  EXPECT_TRUE(log_->Contains("Applying team config: no-lan"));
  EXPECT_FALSE(log_->Contains("Started listening"));
}

// Update checks are held from the first remote connection on and released 60 s after the last
// one ended; a connection within those 60 s keeps the hold.
TEST_F(ConnectServiceTest, UpdateChecksAreHeldWhileConnectedAndReleased60sAfterTheLast) {
  ASSERT_NE(sessions_, nullptr);
  std::vector<bool> changes;
  service_->SuppressUpdateCheckingChanged.connect([&](bool hold) { changes.push_back(hold); });
  // Plays one change as the service sees it: new list, notification, then the main runner, where
  // the hold signal is emitted.
  const auto connections = [&](const std::vector<std::string>& ids) {
    sessions_->SetConnections(ids);
    service_->OnActiveConnectionsChanged();
    mainRunner_.RunUntilIdle();
  };
  // Both runners are needed: the first lets the 60 s timer run out, the second delivers the signal
  // that the timer posts to the main thread.
  const auto wait = [&](uint64_t ms) {
    releaseRunner_.AdvanceMs(ms);
    mainRunner_.RunUntilIdle();
  };

  connections({"c1"});
  EXPECT_EQ(changes, std::vector<bool>{true});
  connections({"c1", "c2"});
  connections({"c2"});
  wait(120000);
  // One true for each of the three notifications, and no release although 120 s passed, because
  // "c2" was still connected.
  EXPECT_EQ(changes, (std::vector<bool>{true, true, true}));

  connections({});
  wait(59999);
  EXPECT_EQ(changes, (std::vector<bool>{true, true, true}));
  connections({"c3"});  // back within the minute: the release is called off
  wait(120000);
  EXPECT_EQ(changes, (std::vector<bool>{true, true, true, true}));

  connections({});
  wait(59999);
  EXPECT_EQ(changes.back(), true);
  // Completes the 60000 ms since the last connection ended, and the release arrives exactly then.
  wait(1);
  EXPECT_EQ(changes, (std::vector<bool>{true, true, true, true, false}));
  wait(600000);
  // Four holds and one release: the timer fires once and does not repeat.
  EXPECT_EQ(changes.size(), 5u);
}

}  // namespace
}  // namespace zarn
