#include "zarn/connect/app/LocalClientConnections.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <regex>

#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/testing/FakeConnectServer.h"

namespace zarn {
namespace {

// A pipe that only records: whether it was closed and whether it started reading.
class FakePipe : public LocalPipe {
 public:
  void StartReading() override { reading = true; }
  void Write(const void*, size_t length) override { written += length; }
  void Close() override {
    if (closed) return;
    closed = true;
    Closed();
  }
  bool reading = false;
  bool closed = false;
  size_t written = 0;
};

// Records the session-services launches and binds agents to their session as the real
// launchers do.
class RecordingLauncher : public DesktopProxyLauncher {
 public:
  bool LaunchRtcSessionProxyClient(const LaunchParameters&, uint32_t*) override { return false; }
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters&) override { return false; }
  void OnAgentConnected(RemoteConnectServer_Server* server, const ClientIdentity& peer) override {
    server->SetPeer(peer);
    server->SetClientUser(peer, peer.sessionId);
    agents.push_back(server);
  }
  std::shared_ptr<ServerPromise> GetRemoteConnectServerForSession(uint32_t) override {
    return nullptr;
  }
  bool GetSessions(std::vector<SessionInfo>&) override { return false; }
  void LaunchSessionServices(uint32_t session) override { launches.push_back(session); }

  std::vector<RemoteConnectServer_Server*> agents;
  std::vector<uint32_t> launches;
};

class LocalClientConnectionsTest : public testing::Test {
 protected:
  LocalClientConnectionsTest()
      : runner_(clock_),
        server_(&runner_),
        clients_(DebugLog(), &runner_, &server_, &config_, nullptr, &launcher_, geteuid()) {}

  static LogComponentPtr DebugLog() {
    Logger::Instance()->ApplyRegexRules({{std::regex("lcc_test"), Logger::Debug}});
    return Logger::Instance()->CreateComponent("lcc_test", {});
  }
  // The remote connections the connect server was asked to close.
  std::vector<std::string> Closes() const {
    std::vector<std::string> closes;
    for (const auto& call : server_.calls)
      if (call.rfind("Close ", 0) == 0) closes.push_back(call);
    return closes;
  }

  struct Client {
    std::shared_ptr<FakePipe> pipe;
    std::shared_ptr<LocalPipeWithBuffer> buffered;
  };
  static Client MakeClient() {
    Client client;
    client.pipe = std::make_shared<FakePipe>();
    client.buffered = std::make_shared<LocalPipeWithBuffer>(client.pipe);
    return client;
  }
  // A client of the service's own account in `session`.
  static ClientIdentity Peer(uint32_t session, uid_t uid = geteuid()) {
    ClientIdentity peer;
    peer.uid = uid;
    peer.pid = 4242;
    peer.sessionId = session;
    peer.user = "S-1-5-21-1-1000";
    peer.administrator = uid == geteuid();
    return peer;
  }
  // Logged lines with the given start.
  std::vector<std::string> Lines(const std::string& start) {
    std::vector<std::string> found;
    for (const auto& line : log_->Lines())
      if (line.message.rfind(start, 0) == 0) found.push_back(line.message);
    return found;
  }

  test::ScopedLogCapture log_;
  test::ManualClock clock_;
  test::ManualRunner runner_;
  test::FakeConnectServer server_;
  test::InMemoryConnectConfig config_;
  RecordingLauncher launcher_;
  LocalClientConnections clients_;
};

TEST_F(LocalClientConnectionsTest, OneAgentPerSessionAndTheSlotFollowsIt) {
  Client first = MakeClient();
  clients_.OnNewAgentConnection(first.buffered, Peer(3));
  ASSERT_EQ(clients_.AgentCount(), 1u);
  EXPECT_TRUE(first.pipe->reading);
  EXPECT_GT(first.pipe->written, 0u);  // the server pushed its state and settings
  ASSERT_EQ(launcher_.agents.size(), 1u);
  EXPECT_EQ(clients_.LatestAgent(), launcher_.agents[0]);

  Client second = MakeClient();
  clients_.OnNewAgentConnection(second.buffered, Peer(3));
  EXPECT_TRUE(second.pipe->closed);
  EXPECT_FALSE(first.pipe->closed);
  EXPECT_EQ(clients_.AgentCount(), 1u);
  EXPECT_TRUE(log_->Contains("Rejecting duplicate agent connection for session 3"));

  // The first agent's session had one remote connection in it and one elsewhere.
  ActiveConnectionInfo inSession;
  inSession.connectionId = "in";
  inSession.authType = ActiveConnectionInfo::kPartnerConnection;
  inSession.captureSessionId = 3;
  ActiveConnectionInfo elsewhere = inSession;
  elsewhere.connectionId = "out";
  elsewhere.captureSessionId = 4;
  server_.connections = {inSession, elsewhere};

  first.pipe->Close();
  runner_.RunUntilIdle();
  EXPECT_EQ(clients_.AgentCount(), 0u);
  EXPECT_EQ(clients_.LatestAgent(), nullptr);
  EXPECT_EQ(Closes(), std::vector<std::string>{"Close in 9"});

  Client third = MakeClient();
  clients_.OnNewAgentConnection(third.buffered, Peer(3));
  EXPECT_EQ(clients_.AgentCount(), 1u);
  EXPECT_FALSE(third.pipe->closed);
}

// A client that connects and closes at once (a second service probing for a running one) has
// gone before the service takes its pipe: it must not keep the session's slot, for any kind of
// pipe.
TEST_F(LocalClientConnectionsTest, AClientThatLeftBeforeItWasTakenHoldsNoSlot) {
  Client probe = MakeClient();
  probe.pipe->Close();
  clients_.OnNewAgentConnection(probe.buffered, Peer(1));
  Client services = MakeClient();
  services.pipe->Close();
  clients_.OnNewSessionServicesConnection(services.buffered, Peer(1));
  Client tool = MakeClient();
  tool.pipe->Close();
  clients_.OnNewToolConnection(tool.buffered, Peer(1));
  runner_.RunUntilIdle();
  EXPECT_EQ(clients_.AgentCount(), 0u);
  EXPECT_EQ(clients_.SessionServicesCount(), 0u);
  EXPECT_EQ(clients_.ToolCount(), 0u);
  EXPECT_EQ(clients_.LatestAgent(), nullptr);

  Client agent = MakeClient();
  clients_.OnNewAgentConnection(agent.buffered, Peer(1));
  runner_.RunUntilIdle();
  EXPECT_FALSE(agent.pipe->closed);
  EXPECT_EQ(clients_.AgentCount(), 1u);
  EXPECT_FALSE(log_->Contains("Rejecting duplicate agent connection"));
}

TEST_F(LocalClientConnectionsTest, SquattersAreRefusedAndBlockNobody) {
  // An agent pipe from an account the session lookup did not vouch for.
  ClientIdentity foreign = Peer(5, geteuid() + 1);
  foreign.user.clear();
  Client squatter = MakeClient();
  clients_.OnNewAgentConnection(squatter.buffered, foreign);
  EXPECT_TRUE(squatter.pipe->closed);
  EXPECT_EQ(clients_.AgentCount(), 0u);

  // A session-services pipe from any account but the service's own.
  Client fake = MakeClient();
  clients_.OnNewSessionServicesConnection(fake.buffered, Peer(5, geteuid() + 1));
  EXPECT_TRUE(fake.pipe->closed);
  EXPECT_EQ(clients_.SessionServicesCount(), 0u);
  EXPECT_EQ(Lines("Refusing").size(), 2u);

  // The genuine clients of that session still get in.
  Client agent = MakeClient();
  clients_.OnNewAgentConnection(agent.buffered, Peer(5));
  Client services = MakeClient();
  clients_.OnNewSessionServicesConnection(services.buffered, Peer(5));
  EXPECT_EQ(clients_.AgentCount(), 1u);
  EXPECT_EQ(clients_.SessionServicesCount(), 1u);

  // A peer without a session is dropped with its line.
  Client lost = MakeClient();
  clients_.OnNewAgentConnection(lost.buffered, Peer(ClientIdentity::kNoSession));
  EXPECT_TRUE(lost.pipe->closed);
  EXPECT_TRUE(log_->Contains("Could not get peer info for connection"));
}

TEST_F(LocalClientConnectionsTest, ToolIdsCountFromOneAndAreNeverReused) {
  Client one = MakeClient();
  clients_.OnNewToolConnection(one.buffered, Peer(1));
  one.pipe->Close();
  runner_.RunUntilIdle();
  Client two = MakeClient();
  clients_.OnNewToolConnection(two.buffered, Peer(1));
  EXPECT_TRUE(log_->Contains("Got new tool connection (id: 1 session: 1)"));
  EXPECT_TRUE(log_->Contains("Tool connection disconnected (id: 1)"));
  EXPECT_TRUE(log_->Contains("Got new tool connection (id: 2 session: 1)"));
  EXPECT_EQ(clients_.ToolCount(), 1u);
  EXPECT_TRUE(Closes().empty());  // a tool closes no remote connection
}

TEST_F(LocalClientConnectionsTest, UnansweredLaunchRetriesTwentyTimesThenGivesUp) {
  clients_.LaunchSessionServices(2);
  clients_.LaunchSessionServices(2);
  EXPECT_EQ(launcher_.launches, std::vector<uint32_t>{2});
  EXPECT_TRUE(log_->Contains("Session services launch already pending for session 2"));
  EXPECT_TRUE(clients_.LaunchPollerRunning());

  runner_.Advance(TimeVal::FromSeconds(5 * 25));
  std::vector<std::string> expected;
  for (int left = 20; left >= 1; --left)
    expected.push_back("Retrying session services launch for session 2, retries remaining: " +
                       std::to_string(left));
  EXPECT_EQ(Lines("Retrying"), expected);
  EXPECT_EQ(launcher_.launches.size(), 21u);
  EXPECT_TRUE(
      log_->Contains("Session services launch failed for session 2 after retries exhausted"));
  EXPECT_TRUE(clients_.PendingLaunches().empty());
  EXPECT_FALSE(clients_.LaunchPollerRunning());

  // A later request starts afresh.
  clients_.LaunchSessionServices(2);
  ASSERT_EQ(clients_.PendingLaunches().size(), 1u);
  EXPECT_EQ(clients_.PendingLaunches().front().retriesLeft, 20);
}

// A desktop proxy launched without a Windows session (the launchers of a service that runs as
// a plain user) selects no session: there is nothing to start session services in.
TEST_F(LocalClientConnectionsTest, NoSessionLaunchesNothing) {
  clients_.LaunchSessionServices(ClientIdentity::kNoSession);
  EXPECT_TRUE(launcher_.launches.empty());
  EXPECT_TRUE(clients_.PendingLaunches().empty());
  EXPECT_FALSE(clients_.LaunchPollerRunning());
  EXPECT_TRUE(Lines("Launching session services").empty());
}

TEST_F(LocalClientConnectionsTest, ConnectingSessionServicesSettlesItsLaunch) {
  clients_.LaunchSessionServices(7);
  Client services = MakeClient();
  clients_.OnNewSessionServicesConnection(services.buffered, Peer(7));
  EXPECT_TRUE(log_->Contains("Session services connected for session 7"));
  EXPECT_TRUE(clients_.PendingLaunches().empty());
  EXPECT_FALSE(clients_.LaunchPollerRunning());

  clients_.LaunchSessionServices(7);
  EXPECT_TRUE(log_->Contains("Session services already connected for session 7"));
  EXPECT_EQ(launcher_.launches.size(), 1u);

  Client duplicate = MakeClient();
  clients_.OnNewSessionServicesConnection(duplicate.buffered, Peer(7));
  EXPECT_TRUE(duplicate.pipe->closed);
  EXPECT_TRUE(log_->Contains("Rejecting duplicate session services connection for session 7"));
}

}  // namespace
}  // namespace zarn
