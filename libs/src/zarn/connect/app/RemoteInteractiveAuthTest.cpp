/*
 * Tests the routing of authorisation requests with simulated Windows sessions, accounts and
 * processes, and with real agent servers whose pipe is a byte string. A request is raised on a
 * second thread, routed when the manual runner runs, and then found either in an agent's sent
 * bytes or, as a completion, in the fake connect server's calls. The tests cover the choice by
 * code and by console, the wait for an agent to start, the failures, and the end of the router
 * during a wait.
 */
#include "zarn/connect/app/RemoteInteractiveAuth.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32/AccountsSim.h"
#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/Windows.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/testing/ArrivedBytes.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/DesktopProxyLauncherWin.h"
#include "zarn/connect/app/RtcSameUserProxyLauncher.h"
#include "zarn/ipc/testing/FakeConnectServer.h"

namespace zarn {
namespace {

// One agent's pipe as the service sees it: the server and what it sent.
struct Agent : ByteOutputStream {
  Agent(const LogComponentPtr& log, IConnectServer* server, ConnectConfig* config,
        IInteractiveAuthRouter* router)
      : server(log, server, config, router, nullptr) {
    // The member has to be named through this, because the constructor's parameter of the same
    // name hides it. Bytes written while the output is being set are dropped, so that sent holds
    // only what follows.
    this->server.SetOutput(this);
    sent.clear();
  }
  bool Write(const void* bytes, uint64_t count) override {
    sent.append(static_cast<const char*>(bytes), count);
    return true;
  }
  // The request ids of the interactive-authorisation requests it was sent.
  std::vector<std::string> Requests() {
    test::ArrivedBytes input;
    input.Append(sent);
    auto log = Logger::Instance()->CreateComponent("test", {});
    std::vector<std::string> ids;
    connect::RemoteConnectServerMesg message;
    while (ReadDelimitedMessage(*log, input, message)) {
      if (message.has_interactive_auth_request())
        ids.push_back(message.interactive_auth_request().request_id());
      // Without this, a field from one message could still be set when the next one is checked.
      message.Clear();
    }
    return ids;
  }
  // Plays the agent's side: writes a client message in the pipe's delimited form and feeds the
  // bytes to the server as if they had arrived. The message holds just the request id and the
  // result, not who the user is.
  void Answer(const std::string& id, int result) {
    connect::RemoteConnectClientMesg message;
    message.mutable_interactive_auth_complete()->set_request_id(id);
    message.mutable_interactive_auth_complete()->set_result(
        static_cast<rtcproto::ErrorMesg::InteractiveAuthResult>(result));
    struct Out : ByteOutputStream {
      bool Write(const void* b, uint64_t n) override {
        bytes.append(static_cast<const char*>(b), n);
        return true;
      }
      std::string bytes;
    } out;
    WriteDelimitedMessage(out, message);
    test::ArrivedBytes input;
    input.Append(out.bytes);
    server.Consume(&input);
  }

  RemoteConnectServer_Server server;
  std::string sent;
};

class RemoteInteractiveAuthTest : public ::testing::Test {
 protected:
  RemoteInteractiveAuthTest() {
    // The launcher runs as a service does: as LocalSystem, in session 0.
    win32::sim::SetIdentity(win32::sim::LocalSystem(0));
    alice_ = win32::sim::AddUser({.name = "alice"});
    bob_ = win32::sim::AddUser({.name = "bob"});
    // Bob at the console, locked; Alice in a remote session.
    win32::sim::SetSessions({{.id = 0, .station = "Services", .state = win32::WTSDisconnected},
                             {.id = 1, .user = "bob", .sid = bob_, .console = true, .locked = true},
                             {.id = 2, .station = "RDP-Tcp#0", .user = "alice", .sid = alice_}});
  }

  // Makes an agent known to the launcher under the given session. The launcher gets a pointer to
  // the agent's server, so the test has to hold on to the returned object.
  std::unique_ptr<Agent> Connect(uint32_t session) {
    auto agent = std::make_unique<Agent>(log_, &connectServer_, &config_, router_.get());
    ClientIdentity peer;
    peer.sessionId = session;
    launcher_.OnAgentConnected(&agent->server, peer);
    return agent;
  }

  // Raised on another thread, as the signalling thread does; routed once the runner runs.
  void Request(const std::string& id, const std::string& code = {}) {
    IConnectServer::InteractiveAuthRequest request;
    request.requestId = id;
    request.peer.set_last_name("Viewer");
    request.preConnectCode = code;
    // Empties the queue first, so that whatever is pending after the signal can only come from the
    // signal.
    runner_.RunUntilIdle();
    std::thread([&] { connectServer_.InteractiveAuthRequested(&connectServer_, request); }).join();
    // Nothing of it ran on the emitting thread.
    EXPECT_TRUE(runner_.HasPending());
    runner_.RunUntilIdle();
  }

  // Runs the queue before looking, so an empty list means that no completion was made, not that
  // one is still queued.
  std::vector<std::string>& Calls() {
    runner_.RunUntilIdle();
    return connectServer_.calls;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::FakeConnectServer connectServer_{&runner_};
  test::InMemoryConnectConfig config_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::string alice_, bob_;
  // Declared before the router, which keeps pointers to the launcher and the connect server and so
  // has to be destroyed before them. The router is held by pointer so that a test can end it
  // early.
  DesktopProxyLauncherWin launcher_{log_, ZARN_SIM_WIN32_CHILD};
  std::unique_ptr<RemoteInteractiveAuth> router_ =
      std::make_unique<RemoteInteractiveAuth>(log_, &connectServer_, &launcher_, &runner_);
};

// Both sessions have an agent and both register the same code, so the choice depends on the order
// of registration alone.
TEST_F(RemoteInteractiveAuthTest, ACodeLeadsToTheAgentThatRegisteredItFirst) {
  auto console = Connect(1);
  auto remote = Connect(2);
  router_->AddPreConnectCode("c0de", 2);
  router_->AddPreConnectCode("c0de", 1);
  Request("r1", "c0de");
  EXPECT_EQ(remote->Requests(), std::vector<std::string>{"r1"});
  // The later registration neither took the code nor may untie it.
  router_->RemovePreConnectCode("c0de", 1);
  Request("r2", "c0de");
  EXPECT_EQ(remote->Requests(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(console->Requests().empty());

  router_->RemovePreConnectCode("c0de", 2);
  Request("r3", "c0de");
  // The fake writes id, user, result and access. The gap after r3 is the empty identity, 5 is
  // kBadAuthCode and 0 is no access.
  EXPECT_EQ(Calls(), std::vector<std::string>{"AuthComplete r3  5 0"});
  EXPECT_TRUE(capture_->Contains("Could not find session id for preauthcode"));
}

TEST_F(RemoteInteractiveAuthTest, WithoutACodeTheActiveConsoleIsAskedOnceItsAgentConnects) {
  // Alice's agent is already connected, yet it must not be given the request just because it is
  // available.
  auto remote = Connect(2);
  Request("r1");
  // The locked console is still active: its agent is started and the request waits for it.
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments.at(1), "--minimized");
  EXPECT_EQ(launches[0].session, 1u);
  EXPECT_TRUE(Calls().empty());

  auto console = Connect(1);
  runner_.RunUntilIdle();
  EXPECT_EQ(console->Requests(), std::vector<std::string>{"r1"});
  EXPECT_TRUE(remote->Requests().empty());

  // Only the agent that was asked answers for the request.
  remote->Answer("r1", 1);
  EXPECT_TRUE(Calls().empty());
  console->Answer("r1", 1);
  // Bob's SID is not part of the agent's message: the service side adds it, so an agent does not
  // name its own user.
  EXPECT_EQ(Calls(), std::vector<std::string>{"AuthComplete r1 " + bob_ + " 1 1"});
}

// Three causes with the same result, 4: no session qualifies, the chosen session gives no agent,
// and the session list cannot be read. The log lines tell them apart.
TEST_F(RemoteInteractiveAuthTest, NobodyToAskGivesUserNotAvailable) {
  // A disconnected console.
  win32::sim::SetSessions(
      {{.id = 1, .user = "bob", .sid = bob_, .state = win32::WTSDisconnected, .console = true}});
  Request("r1");
  EXPECT_TRUE(capture_->Contains("Could not find an active, console session"));
  EXPECT_TRUE(capture_->Contains("Could not find suitable session for request"));
  // A console nobody is signed in to has no agent to ask.
  win32::sim::SetSessions({{.id = 1, .console = true}});
  Request("r2");
  EXPECT_TRUE(capture_->Contains("Could not get remote connect server"));
  win32::sim::FailNext("WTSEnumerateSessionsW", win32::ERROR_ACCESS_DENIED);
  Request("r3");
  EXPECT_TRUE(capture_->Contains("Could not get desktop sessions"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"AuthComplete r1  4 0", "AuthComplete r2  4 0",
                                               "AuthComplete r3  4 0"}));
  // None of the three may start an agent process on the way to failing.
  EXPECT_TRUE(win32::sim::LaunchedProcesses().empty());
}

// The request is waiting for Bob's agent when the router goes. The agent that connects afterwards
// settles the wait, but the continuation was dropped with the router, so nothing is sent and no
// completion is made.
TEST_F(RemoteInteractiveAuthTest, AWaitingRequestEndsSilentlyWithTheRouter) {
  Request("r1");
  router_.reset();
  auto console = Connect(1);
  runner_.RunUntilIdle();
  EXPECT_TRUE(console->Requests().empty());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RemoteInteractiveAuthTest, InLocalOnlyModeTheAgentThatConnectedLastIsAsked) {
  // The fixture's router listens to the same signal and would route the request a second time
  // through its own launcher.
  router_.reset();
  RtcSameUserProxyLauncher local(log_, &runner_, ZARN_SIM_WIN32_CHILD);
  RemoteInteractiveAuth router(log_, &connectServer_, &local, &runner_);
  // Declared after the launcher and the router, so the agents are destroyed before the router they
  // point to.
  Agent first(log_, &connectServer_, &config_, &router);
  Agent last(log_, &connectServer_, &config_, &router);
  // Neither agent is given a session, so only the order of connecting can decide between them.
  local.OnAgentConnected(&first.server, ClientIdentity{});
  local.OnAgentConnected(&last.server, ClientIdentity{});
  Request("r1");
  EXPECT_EQ(last.Requests(), std::vector<std::string>{"r1"});
  EXPECT_TRUE(first.Requests().empty());
  EXPECT_TRUE(win32::sim::LaunchedProcesses().empty());
}

}  // namespace
}  // namespace zarn
