/*
 * Runs the Windows launcher against simulated accounts, sessions and process creation, and checks
 * which children it starts, where and with what rights. The simulation records each launch, while
 * the children are real processes whose ids can be probed with POSIX kill. The fixture acts as the
 * local system account in session 0 and collects the selected sessions and the log lines. Tests
 * set up a session table, call the launcher and compare the records, often by count, since the
 * records add up within a test. Some tests use a launcher of their own with a long-running script
 * or the real host program.
 */
#include "zarn/connect/app/DesktopProxyLauncherWin.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "win32/AccountsSim.h"
#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/Uuid.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/FileScan.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/testing/FakeConnectServer.h"

namespace zarn {
namespace {

using Parameters = IDesktopProxyLauncher::LaunchParameters;
using win32::sim::LaunchedProcesses;

// What the operating system would report for an agent's pipe client; the launcher uses the session
// id to find the user.
ClientIdentity Peer(uint32_t session) {
  ClientIdentity peer;
  peer.uid = 1000;
  peer.sessionId = session;
  return peer;
}

// The launcher's debug lines are part of what is checked.
LogComponentPtr TestLog() {
  // The rule names the component that the launcher creates for itself, because the log created
  // here is only its parent.
  Logger::Instance()->ApplyRegexRules({{std::regex("dplaunch"), Logger::Debug}});
  return Logger::Instance()->CreateComponent("test", {});
}

class DesktopProxyLauncherWinTest : public ::testing::Test {
 protected:
  // The identity is set before any launch, as the expected user and token of the children derive
  // from it. AddUser returns the SID string that the session entries and requests then carry.
  DesktopProxyLauncherWinTest() {
    win32::sim::SetIdentity(win32::sim::LocalSystem(0));
    alice_ = win32::sim::AddUser({.name = "alice"});
    bob_ = win32::sim::AddUser({.name = "bob"});
    launcher_.DesktopProxySessionSelected.connect(
        [this](DesktopSessionId session) { selected_.push_back(session.id); });
  }

  // The services session 0 and the given ones.
  void Sessions(std::vector<win32::sim::Session> sessions) {
    // The list is taken by value, so putting session 0 in front does not shift the indexes in the
    // caller's table.
    sessions.insert(sessions.begin(),
                    {.id = 0, .station = "Services", .state = win32::WTSDisconnected});
    win32::sim::SetSessions(sessions);
  }

  Parameters DesktopProxy(const std::string& user, bool anyConsole = false) {
    Parameters parameters;
    parameters.user.user = user;
    // Each call makes a new endpoint name, so the limit per endpoint does not carry over from one
    // request to the next.
    parameters.arguments = {"--desktopproxy", CreateUuidString()};
    parameters.anyConsoleSession = anyConsole;
    parameters.integrityLevel = kIntegrityMedium;
    parameters.uiAccess = true;
    return parameters;
  }

  std::unique_ptr<RemoteConnectServer_Server> Agent() {
    return std::make_unique<RemoteConnectServer_Server>(log_, &connectServer_, &config_, nullptr,
                                                        nullptr);
  }

  bool Logged(const std::string& text, int32_t level) {
    // Compares whole messages and the exact level; part of a line or another level does not match.
    for (const auto& line : capture_->Lines())
      if (line.message == text && line.level == level) return true;
    return false;
  }
  // Whether the line comes within `limit` (a line told when a child process ends).
  bool AwaitLogged(const std::string& text, int32_t level,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Logged(text, level) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looks once more after the loop, so a line that arrives just at the deadline still counts.
    return Logged(text, level);
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::FakeConnectServer connectServer_{&runner_};
  test::InMemoryConnectConfig config_;
  LogComponentPtr log_ = TestLog();
  const std::string child_ = ZARN_SIM_WIN32_CHILD;
  // Built from log_ and child_, so it has to be declared after both; members are initialized in
  // declaration order.
  DesktopProxyLauncherWin launcher_{log_, child_};
  std::string alice_, bob_;
  std::vector<uint32_t> selected_;
};

// Walks through the order of choice: own active session, then the console if it is free or any
// console is allowed. For a request without a user it is the console at once.
TEST_F(DesktopProxyLauncherWinTest, DesktopProxyGoesToTheUsersOwnSessionOrAnUnclaimedConsole) {
  using S = win32::sim::Session;
  struct Case {
    const char* name;
    std::vector<S> sessions;
    bool withUser;
    bool anyConsole;
    std::optional<uint32_t> session;  // none: refused
  };
  const S bobAtConsole{.id = 1, .user = "bob", .sid = bob_, .console = true};
  const S nobodyAtConsole{.id = 1, .console = true};
  const S aliceActive{.id = 2, .station = "RDP-Tcp#1", .user = "alice", .sid = alice_};
  const S aliceDisconnected{
      .id = 2, .user = "alice", .sid = alice_, .state = win32::WTSDisconnected};
  // The table order matters: the session with id n stands at index n - 1, which the launch count
  // below relies on.
  const Case cases[] = {
      {"own active session", {bobAtConsole, aliceActive}, true, false, 2},
      {"only disconnected, another user at the console",
       {bobAtConsole, aliceDisconnected},
       true,
       false,
       std::nullopt},
      {"any console allowed", {bobAtConsole, aliceDisconnected}, true, true, 1},
      {"nobody at the console", {nobodyAtConsole, aliceDisconnected}, true, false, 1},
      {"no user", {bobAtConsole, aliceActive}, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    selected_.clear();
    Sessions(c.sessions);
    // This query always names alice, even in the case without a user. There she has an active
    // session, so the answer expected is true.
    EXPECT_EQ(DesktopProxyLauncherWin::CanFindLaunchSession(
                  log_, DesktopProxy(alice_, c.anyConsole), c.anyConsole),
              c.withUser ? c.session.has_value() : true);
    const Parameters parameters = DesktopProxy(c.withUser ? alice_ : "", c.anyConsole);
    // The records of earlier cases stay in the simulation, so only those after this count belong
    // to the current case.
    const size_t before = LaunchedProcesses().size();
    ASSERT_EQ(launcher_.LaunchDesktopProxyClientInUserSession(parameters), c.session.has_value());
    auto launches = LaunchedProcesses();
    launches.erase(launches.begin(), launches.begin() + static_cast<ptrdiff_t>(before));
    if (!c.session) {
      EXPECT_TRUE(Logged("Could not find a suitable session to launch proxy", Logger::Error));
      EXPECT_TRUE(launches.empty());
      // A refused request must not announce a session either, since the choice fails before the
      // signal.
      EXPECT_TRUE(selected_.empty());
      continue;
    }
    EXPECT_EQ(selected_, std::vector<uint32_t>{*c.session});
    ASSERT_FALSE(launches.empty());
    // The agent, if one is started, comes before the desktop proxy, so the proxy is the last
    // record.
    const auto& proxy = launches.back();
    EXPECT_EQ(proxy.api, "CreateProcessAsUserW");
    EXPECT_EQ(proxy.arguments,
              (std::vector<std::string>{child_, "--desktopproxy", parameters.arguments[1]}));
    EXPECT_EQ(proxy.session, *c.session);
    // The proxy runs as the local system account, not as the session's user, but at the medium
    // integrity level that was requested.
    EXPECT_EQ(proxy.user, "S-1-5-18");
    EXPECT_EQ(proxy.integrity, 0x2000u);
    EXPECT_TRUE(proxy.uiAccess);
    EXPECT_EQ(proxy.desktop, "winsta0\\default");
    // The agent is started first where a user is signed in.
    if (launches.size() == 2) {
      EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{child_, "--minimized"}));
      EXPECT_EQ(launches[0].session, *c.session);
      EXPECT_EQ(launches[0].token, "session:" + std::to_string(*c.session));
    }
    // Session 2 in the first case is index 1, alice, so an agent and a proxy make two launches.
    // With nobody at the console, index 0 has no user and the proxy is the only one.
    EXPECT_EQ(launches.size(), c.sessions[*c.session - 1].user.empty() ? 1u : 2u);
  }
  // With only the services session left there is no console to fall back on.
  win32::sim::SetSessions({{.id = 0, .state = win32::WTSDisconnected}});
  EXPECT_FALSE(launcher_.LaunchDesktopProxyClientInUserSession(DesktopProxy("")));
  EXPECT_TRUE(Logged("No active console session available", Logger::Error));

  // Each agent and desktop proxy (here a child that ends at once, as an agent does beside a
  // running one) goes away once it ends instead of staying behind as a zombie of the service.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& launch : LaunchedProcesses()) {
    // Id 0 must not reach kill, which would take it as the test's own process group.
    if (launch.pid == 0) continue;
    const pid_t pid = static_cast<pid_t>(launch.pid);
    // Signal 0 only probes for the process. It also succeeds for a zombie, so the loop ends early
    // only when the child has been reaped.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_NE(::kill(pid, 0), 0) << launch.commandLine;
    // Tells a process that is gone from one that merely may not be signalled, which would give
    // EPERM.
    EXPECT_EQ(errno, ESRCH) << launch.commandLine;
  }
}

TEST_F(DesktopProxyLauncherWinTest, OnlyTheLaunchersOwnCommandLinesAreStarted) {
  const std::string id = CreateUuidString();
  // Covers a missing, short, malformed and overlong list, and a well-formed one whose option
  // belongs to the other kind of proxy.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--rtcproxy"},
      {"--rtcproxy", "not-a-uuid"},
      {"--rtcproxy", id, "--service"},
      {"--desktopproxy", id},
      {"--sessionservice"},
  };
  for (const auto& arguments : refused) {
    Parameters parameters;
    parameters.arguments = arguments;
    EXPECT_FALSE(launcher_.LaunchRtcSessionProxyClient(parameters, nullptr));
  }
  Parameters desktop = DesktopProxy("");
  // The reverse mix-up: a valid endpoint name, but the RTC option in a desktop proxy request.
  desktop.arguments[0] = "--rtcproxy";
  EXPECT_FALSE(launcher_.LaunchDesktopProxyClientInUserSession(desktop));
  // One value below and one above the accepted range of indexes.
  for (int level : {-1, 5}) {
    desktop = DesktopProxy("");
    desktop.integrityLevel = level;
    EXPECT_FALSE(launcher_.LaunchDesktopProxyClientInUserSession(desktop));
  }
  EXPECT_TRUE(Logged("Refusing to launch a child at integrity level index 5", Logger::Error));
  EXPECT_TRUE(Logged("Refusing to launch a child with unexpected arguments", Logger::Error));
  // The checks come before everything else, so there is neither a process nor a selected session.
  EXPECT_TRUE(LaunchedProcesses().empty());
  EXPECT_TRUE(selected_.empty());
}

// Whether the process is gone (not even a zombie), waiting up to 30 s for it.
bool Gone(uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(static_cast<pid_t>(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // The error code is read right after the failing call; the && guarantees that order.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Stands for a desktop proxy still starting: it runs until it is ended.
std::string StillStartingProgram(const test::ScopedTempDir& dir) {
  const std::string program = dir.Join("desktopproxy.sh");
  {
    // The inner scope closes the file, so the script is complete and no longer open for writing
    // when it is launched.
    std::ofstream script(program);
    // With exec the shell turns into the sleep under the same process id, so ending the recorded
    // id leaves no child behind. The time limit bounds a process that a failing test does not end.
    script << "#!/bin/sh\nexec sleep 120\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// A stopped server's launches that never connected are ended; the one that connected and the
// launches of other endpoints are left alone.
TEST_F(DesktopProxyLauncherWinTest, EndingAnEndpointsLaunchesSparesTheConnectedOneAndOthers) {
  test::ScopedTempDir dir;
  DesktopProxyLauncherWin launcher(log_, StillStartingProgram(dir));
  Sessions({{.id = 1, .console = true}});  // nobody signed in: no agent is started
  const Parameters stopped = DesktopProxy("");
  const Parameters other = DesktopProxy("");
  // The order fixes the indexes used below: 0 to 2 belong to the stopped endpoint, 3 to the other.
  // Three is also the most that one endpoint may have starting.
  for (const Parameters* parameters : {&stopped, &stopped, &stopped, &other})
    ASSERT_TRUE(launcher.LaunchDesktopProxyClientInUserSession(*parameters));
  std::vector<uint32_t> pids;
  for (const auto& launch : LaunchedProcesses()) pids.push_back(launch.pid);
  ASSERT_EQ(pids.size(), 4u);

  launcher.EndDesktopProxyLaunches(CreateUuidString(), 0);  // none of its own
  // Names the second process as the connected one, so 0 and 2 are ended and the log reports two.
  launcher.EndDesktopProxyLaunches(stopped.arguments[1], pids[1]);
  EXPECT_TRUE(Gone(pids[0]));
  EXPECT_TRUE(Gone(pids[2]));
  EXPECT_EQ(::kill(static_cast<pid_t>(pids[1]), 0), 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(pids[3]), 0), 0);
  EXPECT_TRUE(Logged("Ended 2 desktop proxies that had not connected", Logger::Info));
  // The endpoint's launches are forgotten once ended.
  launcher.EndDesktopProxyLaunches(stopped.arguments[1], 0);
  // This call spared no process by id, yet the connected one lives on because the first call had
  // already dropped the whole list.
  EXPECT_EQ(::kill(static_cast<pid_t>(pids[1]), 0), 0);
  launcher.EndDesktopProxyLaunches(other.arguments[1], 0);
  EXPECT_TRUE(Gone(pids[3]));
  ::kill(static_cast<pid_t>(pids[1]), SIGKILL);
  // Killed directly, without the launcher being told, which is what makes its end unexpected in
  // the log.
  EXPECT_TRUE(Gone(pids[1]));

  // How each ended is in the log: those it ended itself at INFO, the one killed behind its back
  // at WARN with the signal.
  const auto ended = [](uint32_t pid) {
    return "Desktop proxy process " + std::to_string(pid) + " ended with signal 9 (SIGKILL)";
  };
  // The lines come from the watcher when it notices the end, so they may appear later than the
  // process disappears.
  EXPECT_TRUE(AwaitLogged(ended(pids[1]), Logger::Warn));
  for (const size_t i : {0u, 2u, 3u}) EXPECT_TRUE(AwaitLogged(ended(pids[i]), Logger::Info)) << i;
}

// An endpoint asks for a launch every second until a desktop proxy connects. Where starting one
// takes longer than that, only a few start at once; one that ends makes room for the next, and
// other endpoints are not held up.
TEST_F(DesktopProxyLauncherWinTest, OnlyAFewDesktopProxiesOfAnEndpointStartAtOnce) {
  test::ScopedTempDir dir;
  DesktopProxyLauncherWin launcher(log_, StillStartingProgram(dir));
  Sessions({{.id = 1, .console = true}});  // nobody signed in: no agent is started
  const Parameters endpoint = DesktopProxy("");
  const Parameters other = DesktopProxy("");
  // All six calls return true, although only the first three start a process: a request held back
  // is not an error.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(launcher.LaunchDesktopProxyClientInUserSession(endpoint));
  ASSERT_TRUE(launcher.LaunchDesktopProxyClientInUserSession(other));
  const auto launches = LaunchedProcesses();
  // Three for the first endpoint and one for the other make four.
  ASSERT_EQ(launches.size(), DesktopProxyLauncher::kMaxStartingDesktopProxies + 1);
  EXPECT_EQ(launches.back().arguments.back(), other.arguments[1]);
  EXPECT_TRUE(Logged(
      "Not starting another desktop proxy: 3 started for the endpoint are still starting",
      Logger::Debug));

  ::kill(static_cast<pid_t>(launches[0].pid), SIGKILL);
  // The launcher prunes by looking at the running processes, so the killed one has to be gone
  // before the next request.
  ASSERT_TRUE(Gone(launches[0].pid));
  // Two are still running, so the first call starts a third and the next two are held back: five
  // launches in all.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(launcher.LaunchDesktopProxyClientInUserSession(endpoint));
  EXPECT_EQ(LaunchedProcesses().size(), launches.size() + 1);

  // Once one connected the rest are ended, and a later launch (after that one ends) starts again.
  launcher.EndDesktopProxyLaunches(endpoint.arguments[1], 0);
  // Ending the launches emptied the endpoint's list, so this request starts at once, the sixth
  // launch.
  ASSERT_TRUE(launcher.LaunchDesktopProxyClientInUserSession(endpoint));
  EXPECT_EQ(LaunchedProcesses().size(), launches.size() + 2);
  launcher.EndDesktopProxyLaunches(endpoint.arguments[1], 0);
  launcher.EndDesktopProxyLaunches(other.arguments[1], 0);
  // Covers each process of the test, including the one killed by hand, so none outlives it.
  for (const auto& launch : LaunchedProcesses()) EXPECT_TRUE(Gone(launch.pid));
}

// The child is expected in the given session with the service's own account, at system integrity
// and without UI access.
TEST_F(DesktopProxyLauncherWinTest, SessionServicesRunAtSystemIntegrityFromTheServiceToken) {
  launcher_.LaunchSessionServices(1);
  const auto launch = LaunchedProcesses().at(0);
  EXPECT_EQ(launch.arguments, (std::vector<std::string>{child_, "--sessionservice"}));
  EXPECT_EQ(launch.session, 1u);
  EXPECT_EQ(launch.user, "S-1-5-18");
  EXPECT_EQ(launch.integrity, 0x4000u);
  EXPECT_FALSE(launch.uiAccess);
  EXPECT_EQ(launch.desktop, "winsta0\\default");
  // The token comes from this process, whereas an agent's token comes from its session.
  EXPECT_EQ(launch.token, "process:" + std::to_string(win32::GetCurrentProcessId()));
  EXPECT_TRUE(Logged("Launching session services in session 1", Logger::Info));

  // Makes just the next creation fail. LaunchSessionServices returns nothing, so the log is the
  // one place where the failure shows.
  win32::sim::FailNext("CreateProcessAsUserW", win32::ERROR_ACCESS_DENIED);
  launcher_.LaunchSessionServices(1);
  EXPECT_TRUE(Logged("Failed to launch session services in session 1", Logger::Error));
}

// Follows requests through their outcomes: refused at once, waiting, answered by a new agent, and
// answered from the map while an agent is registered.
TEST_F(DesktopProxyLauncherWinTest, AgentRequestsWaitForTheAgentOfTheirSession) {
  Sessions({{.id = 1, .console = true}, {.id = 2, .user = "alice", .sid = alice_}});
  const auto invalid = launcher_.GetRemoteConnectServerForSession(0);
  // Resolved with null means that no agent can run there; an unresolved promise means that one is
  // still awaited.
  ASSERT_TRUE(invalid->IsResolved());
  EXPECT_EQ(*invalid->Value(), nullptr);
  EXPECT_TRUE(Logged("Invalid session id for remote server: 0", Logger::Error));
  const auto nobody = launcher_.GetRemoteConnectServerForSession(1);
  // An optional that holds a null pointer is not an empty one, so this also proves that the
  // promise is resolved.
  EXPECT_EQ(nobody->Value(), std::optional<RemoteConnectServer_Server*>(nullptr));
  EXPECT_TRUE(Logged("Not launching agent for non-user session", Logger::Debug));
  EXPECT_TRUE(LaunchedProcesses().empty());

  // Each request before the agent connects starts it once more; all wait for it.
  const auto first = launcher_.GetRemoteConnectServerForSession(2);
  const auto second = launcher_.GetRemoteConnectServerForSession(2);
  EXPECT_FALSE(first->IsResolved());
  const auto launches = LaunchedProcesses();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{child_, "--minimized"}));
  EXPECT_EQ(launches[0].user, alice_);
  EXPECT_EQ(launches[0].token, "session:2");

  // An agent from a session the machine does not have is not bound.
  auto stranger = Agent();
  // Session 7 is not in the table, so no user is found and the agent is neither registered nor
  // used to answer the waiting requests.
  launcher_.OnAgentConnected(stranger.get(), Peer(7));
  EXPECT_TRUE(Logged("Could not find user for session id", Logger::Error));
  EXPECT_FALSE(first->IsResolved());

  auto agent = Agent();
  launcher_.OnAgentConnected(agent.get(), Peer(2));
  // One connection resolves both waiting requests, although each had started an agent process of
  // its own.
  EXPECT_EQ(first->Value(), std::optional(agent.get()));
  EXPECT_EQ(second->Value(), std::optional(agent.get()));
  EXPECT_TRUE(agent->agentPipe);
  EXPECT_EQ(launcher_.GetRemoteConnectServerForSession(2)->Value(), std::optional(agent.get()));
  // The third request was answered from the registered server, so the count stays at two.
  EXPECT_EQ(LaunchedProcesses().size(), 2u);

  // A newer agent of the session takes over; the older one going leaves it in place.
  auto newer = Agent();
  launcher_.OnAgentConnected(newer.get(), Peer(2));
  // Destroying the older server fires its signal, but the entry for session 2 already points to
  // the newer one.
  agent.reset();
  EXPECT_EQ(launcher_.GetRemoteConnectServerForSession(2)->Value(), std::optional(newer.get()));
  // Once gone, a request waits for (and starts) a new agent instead of getting the old one.
  newer.reset();
  const auto later = launcher_.GetRemoteConnectServerForSession(2);
  EXPECT_FALSE(later->IsResolved());
  // Two launches from the start plus the one for this request.
  EXPECT_EQ(LaunchedProcesses().size(), 3u);

  // If the agent cannot be started, the request is answered with null instead of being left to
  // wait.
  win32::sim::FailNext("CreateProcessAsUserW", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(launcher_.GetRemoteConnectServerForSession(2)->Value(),
            std::optional<RemoteConnectServer_Server*>(nullptr));
  EXPECT_TRUE(Logged("CPISASO failed", Logger::Error));
  EXPECT_TRUE(Logged("EnsureClientRunningForSession failed", Logger::Error));
}

TEST_F(DesktopProxyLauncherWinTest, SessionListSkipsSessionsThatCannotBeRead) {
  Sessions({{.id = 1, .user = "bob", .sid = bob_, .console = true, .locked = true}});
  std::vector<SessionInfo> sessions;
  ASSERT_TRUE(launcher_.GetSessions(sessions));
  // The services session that the helper adds, and bob's.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].user.GetSidString(), bob_);
  EXPECT_TRUE(sessions[1].console && sessions[1].active && sessions[1].locked);
  EXPECT_TRUE(sessions[0].user.IsBuiltinDomain());

  // GetSessions appends, so without this the earlier records would be counted again.
  sessions.clear();
  // The first query concerns session 0, which is therefore the one left out; bob's session
  // remains.
  win32::sim::FailNext("WTSQuerySessionInformationW", win32::ERROR_ACCESS_DENIED);
  ASSERT_TRUE(launcher_.GetSessions(sessions));
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(Logged("Could not get dsi for session id: 0", Logger::Error));
  // Failing to list the sessions at all is an error of the whole call, unlike one session that
  // cannot be read.
  win32::sim::FailNext("WTSEnumerateSessionsW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(launcher_.GetSessions(sessions));
  // The message prints the Windows error code in hexadecimal; access denied is 5.
  EXPECT_TRUE(Logged("WTSEnumerateSessions failed: 5", Logger::Error));
}

TEST_F(DesktopProxyLauncherWinTest, RtcProxyStartsTheHostProgramAndReportsItsProcess) {
  test::ScopedTempDir logs;
  // The child inherits the environment, so its log files land in the temporary directory where
  // they are read below.
  ASSERT_EQ(::setenv("ZARN_LOG_DIR", logs.path().c_str(), 1), 0);
  ASSERT_EQ(
      ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1), 0);
  DesktopProxyLauncherWin launcher(log_, ZARN_CONNECT_PROGRAM);
  Parameters parameters;
  parameters.arguments = {"--rtcproxy", CreateUuidString()};
  uint32_t pid = 0;
  // The result is kept and asserted after the variables are removed, so a failed start does not
  // leave them set for later tests.
  const bool started = launcher.LaunchRtcSessionProxyClient(parameters, &pid);
  ::unsetenv("ZARN_LOG_DIR");
  ::unsetenv("LSAN_OPTIONS");
  ASSERT_TRUE(started);
  const auto launch = LaunchedProcesses().at(0);
  EXPECT_EQ(launch.pid, pid);
  // The RTC proxy is a plain process of the current user, so it is not created through the call
  // for another user's token.
  EXPECT_EQ(launch.api, "CreateProcessW");
  EXPECT_EQ(launch.arguments, (std::vector<std::string>{ZARN_CONNECT_PROGRAM, "--rtcproxy",
                                                        parameters.arguments[1]}));

  // The launcher tells how its child ended (here on its own, cleanly).
  ASSERT_TRUE(AwaitLogged(
      "RTC session proxy process " + std::to_string(pid) + " ended with exit code 0", Logger::Info,
      std::chrono::seconds(120)));
  // The program ran its start-up, chose the role from the command line and, with no service at
  // the endpoint, ended.
  std::string text;
  // Read after the child has ended, so its log files are complete.
  for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
    if (entry.path().extension() == ".log") text += test::ReadWholeFile(entry.path().string());
  // The endpoint name in the start-up line shows that the argument reached the program unchanged.
  EXPECT_NE(text.find("Starting with arguments: " + parameters.arguments[1]), std::string::npos)
      << text;
  EXPECT_NE(text.find("Error connecting to server"), std::string::npos) << text;
}

}  // namespace
}  // namespace zarn
