/*
 * Checks the in-process launcher with fake clients made by the fixture's factory, which keeps a
 * raw pointer to each one. The clients own themselves, so the tests reach their results through a
 * shared event and static fields that outlive them. Covered are the start and deferred deletion of
 * clients, the agent server handed out before, during and after its life, and clients that finish
 * after the launcher is gone.
 */
#include "zarn/connect/app/RtcInProcessProxyLauncher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "rtc/Thread.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/base/Event.h"
#include "zarn/base/RtcThreadRunner.h"
#include "zarn/base/Uuid.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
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
using Kind = InProcessProxyClient::Kind;

// A proxy client that tells where and when it is deleted.
struct Client : InProcessProxyClient {
  // The event is set last, so a thread woken by it finds both static fields written.
  ~Client() override {
    deletedOn = rtc::Thread::Current();
    deletedDuringDone = inDone;
    deleted->Set();
  }
  void Start(const std::string& endpoint) override { started = endpoint; }
  // Touches the client again after Done returns, which works because the handler defers the
  // deletion. A deletion inside the signal would run the destructor with inDone still true.
  void Finish() {
    inDone = true;
    Done();
    inDone = false;
  }

  Kind kind = Kind::RtcSessionProxy;
  std::string started;
  bool inDone = false;
  // Shared, so that a test can keep waiting on it after the client that holds it is deleted.
  std::shared_ptr<Event> deleted = std::make_shared<Event>();
  // Written by the destructor, read after `deleted` is set.
  static inline rtc::Thread* deletedOn = nullptr;
  static inline bool deletedDuringDone = false;
};

class RtcInProcessProxyLauncherTest : public ::testing::Test {
 protected:
  // The pointers put in clients_ dangle once their client is deleted; the launcher takes ownership
  // from the factory and then releases it to the client itself.
  std::unique_ptr<RtcInProcessProxyLauncher> MakeLauncher() {
    auto launcher = std::make_unique<RtcInProcessProxyLauncher>(
        log_, &runner_, [this](Kind kind, const LogComponentPtr&) {
          auto client = std::make_unique<Client>();
          client->kind = kind;
          clients_.push_back(client.get());
          return client;
        });
    launcher->DesktopProxySessionSelected.connect(
        [this](DesktopSessionId session) { selected_.push_back(session.id); });
    return launcher;
  }

  // Each call makes a new endpoint name, so a started client can be matched to the launch that
  // made it.
  static Parameters Proxy(const char* option) {
    Parameters parameters;
    parameters.arguments = {option, CreateUuidString()};
    return parameters;
  }

  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::FakeConnectServer connectServer_{&runner_};
  test::InMemoryConnectConfig config_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::vector<Client*> clients_;
  std::vector<uint32_t> selected_;
};

TEST_F(RtcInProcessProxyLauncherTest, ClientsStartInProcessAndAreDisposedOnTheRtcThread) {
  auto launcher = MakeLauncher();
  const Parameters rtc = Proxy("--rtcproxy");
  const Parameters desktop = Proxy("--desktopproxy");
  uint32_t pid = 0;
  ASSERT_TRUE(launcher->LaunchRtcSessionProxyClient(rtc, &pid));
  ASSERT_TRUE(launcher->LaunchDesktopProxyClientInUserSession(desktop));
  // The endpoint is read only from a complete command line of the right kind.
  EXPECT_FALSE(launcher->LaunchRtcSessionProxyClient(ShortList(), nullptr));
  // This list is complete but carries the RTC option, so the desktop launch refuses it.
  EXPECT_FALSE(launcher->LaunchDesktopProxyClientInUserSession(rtc));
  // Four launches were tried and two refused; the refused ones made no client.
  ASSERT_EQ(clients_.size(), 2u);
  EXPECT_EQ(pid, win32::GetCurrentProcessId());
  EXPECT_EQ(clients_[0]->kind, Kind::RtcSessionProxy);
  EXPECT_EQ(clients_[0]->started, rtc.arguments[1]);
  EXPECT_EQ(clients_[1]->kind, Kind::DesktopProxy);
  EXPECT_EQ(clients_[1]->started, desktop.arguments[1]);
  // One entry: the accepted desktop launch selects a session, while the RTC launch and the refused
  // desktop launch do not.
  EXPECT_EQ(selected_, std::vector<uint32_t>{win32::sim::CurrentIdentity().session});

  // A real rtc thread makes rtc::Thread::Current() non-null in the Done handler, so the deletion
  // goes through Dispose instead of the runner.
  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  RtcThreadRunner onThread(&thread);
  for (Client* client : clients_) {
    // Copied before Finish is posted, since the client may already be gone when the wait begins.
    // The static results are overwritten by each client, so the loop finishes and checks one at a
    // time.
    auto deleted = client->deleted;
    onThread.RunAsync([client] { client->Finish(); });
    ASSERT_TRUE(deleted->Wait(TimeVal::FromMilliseconds(60000), false));
    EXPECT_EQ(Client::deletedOn, &thread);
    EXPECT_FALSE(Client::deletedDuringDone);
  }
  onThread.Shutdown();
  thread.Stop();
}

TEST_F(RtcInProcessProxyLauncherTest, AgentServerIsTheRecordedOneWhileItLives) {
  auto launcher = MakeLauncher();
  // The optional holds a null pointer: the promise is resolved without an agent, not pending.
  EXPECT_EQ(launcher->GetRemoteConnectServerForSession(1)->Value(),
            std::optional<RemoteConnectServer_Server*>(nullptr));
  auto agent = std::make_unique<RemoteConnectServer_Server>(log_, &connectServer_, &config_,
                                                            nullptr, nullptr);
  // The peer reports session 4, yet the server ends up with this process's own user and session.
  launcher->OnAgentConnected(agent.get(), Peer(4));
  EXPECT_EQ(agent->ClientUser().user, win32::sim::CurrentIdentity().sid);
  EXPECT_EQ(agent->ClientSessionId(), win32::sim::CurrentIdentity().session);
  launcher->SetAgentServer(agent.get());
  EXPECT_EQ(launcher->GetRemoteConnectServerForSession(7)->Value(), std::optional(agent.get()));
  // Destroying the agent empties the launcher's slot, with no call to SetAgentServer.
  agent.reset();
  EXPECT_EQ(launcher->GetRemoteConnectServerForSession(7)->Value(),
            std::optional<RemoteConnectServer_Server*>(nullptr));
}

TEST_F(RtcInProcessProxyLauncherTest, ClientsOutliveTheLauncher) {
  auto launcher = MakeLauncher();
  ASSERT_TRUE(launcher->LaunchRtcSessionProxyClient(Proxy("--rtcproxy"), nullptr));
  // Disconnects the Done handler but leaves the client alive.
  launcher.reset();
  Client* client = clients_.at(0);
  client->Finish();
  // Done runs its handlers synchronously on this thread, so a zero wait is enough: with the
  // handler disconnected, nothing was deleted or queued, and the test must delete the client.
  EXPECT_FALSE(client->deleted->Wait(TimeVal(), false));
  EXPECT_FALSE(runner_.HasPending());
  delete client;
}

}  // namespace
}  // namespace zarn
