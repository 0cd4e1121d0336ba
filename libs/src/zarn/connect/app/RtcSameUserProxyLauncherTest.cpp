/*
 * Checks the same-user launcher against simulated Windows processes, whose launch records show
 * what was started, with which arguments and for which user. The tests cover which desktop
 * launches are accepted, how queued agent requests are resolved, and how RTC launches move into
 * this process once an inner launcher is set. The fixture collects the sessions selected by
 * desktop launches, so a refused launch can be shown to have no side effect.
 */
#include "zarn/connect/app/RtcSameUserProxyLauncher.h"

#include <gtest/gtest.h>

#include "win32/ProcessesSim.h"
#include "win32/Windows.h"
#include "zarn/base/Uuid.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"
#include "zarn/ipc/testing/FakeConnectServer.h"

namespace zarn {
namespace {

using Parameters = IDesktopProxyLauncher::LaunchParameters;

// The option without its endpoint.
Parameters ShortList() {
  Parameters parameters;
  parameters.arguments = {"--rtcproxy"};
  return parameters;
}

ClientIdentity Peer(uint32_t session) {
  ClientIdentity peer;
  peer.uid = 1000;
  peer.sessionId = session;
  return peer;
}

class RtcSameUserProxyLauncherTest : public ::testing::Test {
 protected:
  RtcSameUserProxyLauncherTest() {
    launcher_.DesktopProxySessionSelected.connect(
        [this](DesktopSessionId session) { selected_.push_back(session.id); });
  }

  std::unique_ptr<RemoteConnectServer_Server> Agent() {
    return std::make_unique<RemoteConnectServer_Server>(log_, &connectServer_, &config_, nullptr,
                                                        nullptr);
  }

  // An empty user stands for a launch that names none. The endpoint name is new on each call, so a
  // launch record can be matched to its request.
  static Parameters Proxy(const char* option, const std::string& user = {}) {
    Parameters parameters;
    parameters.user.user = user;
    parameters.arguments = {option, CreateUuidString()};
    return parameters;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::FakeConnectServer connectServer_{&runner_};
  test::InMemoryConnectConfig config_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  const std::string child_ = ZARN_SIM_WIN32_CHILD;
  // Declared after the log, the runner and the child program because its initializer uses all
  // three.
  RtcSameUserProxyLauncher launcher_{log_, &runner_, child_};
  std::vector<uint32_t> selected_;
};

TEST_F(RtcSameUserProxyLauncherTest, DesktopProxiesOnlyForTheUserRunningTheService) {
  const std::string me = win32::sim::CurrentIdentity().sid;
  // The SID differs from the simulated identity's, so the launch must fail before a session is
  // selected or a process started.
  EXPECT_FALSE(launcher_.LaunchDesktopProxyClientInUserSession(
      Proxy("--desktopproxy", "S-1-5-21-1-2-3-4242")));
  EXPECT_TRUE(capture_->Contains(
      "Can not use local desktop proxy launcher to launch session from another user"));
  EXPECT_TRUE(win32::sim::LaunchedProcesses().empty());
  EXPECT_TRUE(selected_.empty());

  // The service's own SID and no user at all must both lead to a process of the service's user.
  for (const std::string& user : {me, std::string()}) {
    const Parameters parameters = Proxy("--desktopproxy", user);
    ASSERT_TRUE(launcher_.LaunchDesktopProxyClientInUserSession(parameters));
    const auto launch = win32::sim::LaunchedProcesses().back();
    EXPECT_EQ(launch.api, "CreateProcessW");
    EXPECT_EQ(launch.arguments,
              (std::vector<std::string>{child_, "--desktopproxy", parameters.arguments[1]}));
    EXPECT_EQ(launch.user, me);
  }
  // Two entries, one for each accepted launch. The value is kNoSession, as this launcher reports
  // no real session.
  EXPECT_EQ(selected_, (std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFF}));
  // The list is complete, but its option belongs to the other kind of proxy.
  EXPECT_FALSE(launcher_.LaunchDesktopProxyClientInUserSession(Proxy("--rtcproxy")));

  uint32_t pid = 0;
  // No inner launcher is set, so this starts a child process and reports that child's id.
  ASSERT_TRUE(launcher_.LaunchRtcSessionProxyClient(Proxy("--rtcproxy"), &pid));
  EXPECT_EQ(pid, win32::sim::LaunchedProcesses().back().pid);
  EXPECT_FALSE(launcher_.LaunchRtcSessionProxyClient(ShortList(), &pid));
  // Two desktop proxies and one RTC session proxy; the refused lists started nothing.
  EXPECT_EQ(win32::sim::LaunchedProcesses().size(), 3u);
}

TEST_F(RtcSameUserProxyLauncherTest, QueuedRequestsWaitForTheNextRequestAfterAnAgent) {
  // No agent is recorded yet, so both requests stay queued, whatever session they name.
  const auto first = launcher_.GetRemoteConnectServerForSession(3);
  const auto second = launcher_.GetRemoteConnectServerForSession(0);
  auto agent = Agent();
  launcher_.OnAgentConnected(agent.get(), Peer(1));
  EXPECT_EQ(agent->ClientUser().user, win32::sim::CurrentIdentity().sid);
  // The peer came with session 1, which OnAgentConnected replaces with kNoSession.
  EXPECT_EQ(agent->ClientSessionId(), 0xFFFFFFFFu);
  // The agent is recorded by now, but it takes another request to resolve the queue.
  EXPECT_FALSE(first->IsResolved());
  // This request finds the agent and resolves the two older ones along with itself.
  const auto third = launcher_.GetRemoteConnectServerForSession(1);
  for (const auto& promise : {first, second, third})
    EXPECT_EQ(promise->Value(), std::optional(agent.get()));

  // A destroyed agent is never handed out.
  agent.reset();
  // With the agent gone the request stays pending, where the in-process launcher would resolve it
  // with null.
  EXPECT_FALSE(launcher_.GetRemoteConnectServerForSession(1)->IsResolved());

  std::vector<SessionInfo> sessions;
  ASSERT_TRUE(launcher_.GetSessions(sessions));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, 0xFFFFFFFFu);
  EXPECT_TRUE(sessions[0].console && sessions[0].active && !sessions[0].locked);
  // The pseudo session names no user.
  EXPECT_EQ(sessions[0].user.GetSidString(), "");
}

TEST_F(RtcSameUserProxyLauncherTest, RtcProxiesRunInProcessOnceAnInnerLauncherIsSet) {
  struct Client : InProcessProxyClient {
    void Start(const std::string& endpoint) override { started = endpoint; }
    std::string started;
  };
  // Not an owner: the client belongs to itself once launched, and this pointer dangles after its
  // deferred deletion.
  Client* made = nullptr;
  // The inner launcher shares the outer one's log and runner, so the deletion it defers lands on
  // the runner_ this test drives.
  launcher_.SetInnerLauncher(std::make_unique<RtcInProcessProxyLauncher>(
      launcher_.Log(), launcher_.Runner(),
      [&](InProcessProxyClient::Kind kind, const LogComponentPtr&) {
        EXPECT_EQ(kind, InProcessProxyClient::Kind::RtcSessionProxy);
        auto client = std::make_unique<Client>();
        made = client.get();
        return client;
      }));
  const Parameters parameters = Proxy("--rtcproxy");
  uint32_t pid = 0;
  ASSERT_TRUE(launcher_.LaunchRtcSessionProxyClient(parameters, &pid));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->started, parameters.arguments[1]);
  // The proxy lives in this process, so its own id is reported and no launch is recorded.
  EXPECT_EQ(pid, win32::GetCurrentProcessId());
  EXPECT_TRUE(win32::sim::LaunchedProcesses().empty());
  // Finished without an rtc thread: deleted on the runner.
  made->Done();
  // The single task is the client's deletion, queued by the Done handler; until it runs, the
  // client is still alive.
  EXPECT_EQ(runner_.RunUntilIdle(), 1u);
}

}  // namespace
}  // namespace zarn
