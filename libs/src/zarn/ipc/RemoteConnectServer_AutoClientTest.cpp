/*
 * Runs the auto client and the tool client against a scripted service over local endpoints, with
 * time under the tests' control. Pipe traffic needs the Qt loop, while posted and timed work needs
 * the manual runner, so RunUntil pumps both and AdvanceMs moves the clock. The cases cover
 * becoming ready, losing and regaining the service, the tool client's exit codes and teardown with
 * a retry pending.
 */
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"

#include <gtest/gtest.h>

#include "zarn/ipc/RemoteConnectServer_Server.h"

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/testing/PipeTestSupport.h"

namespace zarn {
namespace {

using connect::RemoteConnectClientMesg;
using connect::RemoteConnectServerMesg;

// A service stand-in on the Qt main thread: greets every client with a scripted state change
// and a configuration, and records what clients send.
class ScriptedService {
 public:
  ScriptedService(const std::string& name, const LogComponentPtr& log) : log_(log) {
    LocalEndpointQt endpoint(name, false);
    server_ = endpoint.CreateServer(log, ThreadRunnerQt::Current());
    server_->NewConnection.connect([this](const std::shared_ptr<LocalPipe>& pipe) {
      auto buffered = std::make_shared<LocalPipeWithBuffer>(pipe);
      // The slot is stored in the buffered pipe's own signal, so a shared pointer captured here
      // would form a cycle and keep the pipe alive for good.
      buffered->DataAvailable.connect([this, weak = std::weak_ptr(buffered)] {
        if (auto b = weak.lock())
          b->ReadMessages<RemoteConnectClientMesg>(
              *log_, [this](const RemoteConnectClientMesg& m) { received.push_back(m); });
      });
      // Reading starts only after DataAvailable has its slot, so no early message goes unnoticed.
      pipe->StartReading();
      RemoteConnectServerMesg state;
      auto* change = state.mutable_server_state_change();
      change->set_old_state(0);
      // The client hands these numbers on as they are: the first test sees the pair {0, 2} and
      // finds the client in SignedOn.
      change->set_new_state(2);
      change->set_close_code(0);
      change->set_close_detail(0);
      RemoteConnectServerMesg config;
      auto* value = config.mutable_server_config()->add_values();
      value->set_name("ComputerName");
      value->set_type(0);
      value->set_string_value("desk");
      // The state goes out before the configuration. The client handles messages in order, so its
      // state is already set when the configuration makes it ready.
      WriteDelimitedMessage(*buffered, state);
      WriteDelimitedMessage(*buffered, config);
      // Keeps the pipe alive once this slot returns, since the slot above holds only a weak
      // pointer.
      pipes_.push_back(buffered);
    });
    server_->Listen(&endpoint);
  }

  ~ScriptedService() {
    // Closing the pipes is how a test makes the service go away: resetting the ScriptedService
    // gives the connected client a loss.
    for (auto& pipe : pipes_) pipe->pipe->Close();
  }

  std::vector<RemoteConnectClientMesg> received;

 private:
  LogComponentPtr log_;
  std::unique_ptr<LocalServer> server_;
  std::vector<std::shared_ptr<LocalPipeWithBuffer>> pipes_;
};

class AutoClientTest : public ::testing::Test {
 protected:
  // One clock for the suite: other threads may read the process clock at any moment, so it is
  // replaced as seldom as possible.
  static void SetUpTestSuite() {
    test::EnsureQtApplication();
    clock = new test::ManualClock();
  }
  static void TearDownTestSuite() {
    delete clock;
    clock = nullptr;
  }

  // Runs the Qt loop and the manual runner until `done`, bounded by a generous guard.
  bool RunUntil(const std::function<bool()>& done) {
    // The auto client's slots are delivered through the manual runner, so it is drained before
    // each check and `done` sees their effects.
    return test::RunQtUntil([&] {
      runner.RunUntilIdle();
      return done();
    });
  }

  test::ScopedPipeDirectory pipeDirectory;
  static test::ManualClock* clock;
  test::ManualRunner runner{*clock};
  LogComponentPtr log = Logger::Instance()->CreateComponent("autoc", {});
  const std::string name = "com_tevlo_zarn_connect_tools_service";
};

test::ManualClock* AutoClientTest::clock = nullptr;

TEST_F(AutoClientTest, ReadyAfterConfigurationReconnectsThreeSecondsAfterLoss) {
  auto service = std::make_unique<ScriptedService>(name, log);
  RemoteConnectServer_AutoClient autoClient(log, &runner,
                                            std::make_unique<LocalEndpointQt>(name, false));
  // Built before Connect() so that the request for active connections is already switched off when
  // the pipe opens. It borrows autoClient, and being declared later it is destroyed first.
  AutoClientToolLink link(autoClient);
  int linkReady = 0;
  link.Ready.connect([&] { ++linkReady; });
  int ready = 0;
  std::vector<int> losses;
  std::vector<std::pair<int, int>> states;
  autoClient.Ready.connect([&] { ++ready; });
  autoClient.ConnectionLost.connect([&](int count) { losses.push_back(count); });
  autoClient.client()->StateChanged.connect(
      [&](IConnectServer*, IConnectServer::State o, IConnectServer::State n) {
        states.emplace_back(o, n);
      });

  link.Connect();
  autoClient.adapter()->Connect();  // already connecting: nothing more
  ASSERT_TRUE(RunUntil([&] { return ready == 1; }));
  EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_EQ(autoClient.client()->GetState(), IConnectServer::SignedOn);
  EXPECT_EQ(link.Config().GetComputerName(), "desk");
  EXPECT_EQ(linkReady, 1);
  // A tool's link asks for nothing the service refuses on a tool's pipe: the first message the
  // service gets is the tool's own request.
  link.ResetAllSettings();
  ASSERT_TRUE(RunUntil([&] { return !service->received.empty(); }));
  EXPECT_TRUE(service->received[0].has_reset_all_settings());
  EXPECT_FALSE(service->received[0].has_get_active_connection_infos());

  service.reset();
  ASSERT_TRUE(RunUntil([&] { return losses.size() == 1; }));
  EXPECT_EQ(losses, std::vector<int>{1});

  // Nobody listens: the attempt 3 s later fails and counts on.
  EXPECT_EQ(runner.AdvanceMs(2999), 0u);
  // This completes the 3000 ms and starts the attempt. Its failure is reported through the Qt
  // loop, hence the wait on the next line.
  runner.AdvanceMs(1);
  ASSERT_TRUE(RunUntil([&] { return losses.size() == 2; }));
  EXPECT_EQ(losses, (std::vector<int>{1, 2}));

  service = std::make_unique<ScriptedService>(name, log);
  // The failed second attempt scheduled another one 3 s later, so the service has to be listening
  // again before the clock moves.
  runner.AdvanceMs(3000);
  ASSERT_TRUE(RunUntil([&] { return ready == 2; }));
  // One state change per connection, so two in all. Losing the pipe adds none, because the
  // client's SetOutput does not raise StateChanged.
  EXPECT_EQ(states.size(), 2u);

  // A later configuration change does not announce readiness again.
  autoClient.client()->GetConfig()->ValueChanged(std::string());
  // The slot runs asynchronously; without draining the runner the check below would pass before
  // OnConfigChanged had run at all.
  runner.RunUntilIdle();
  EXPECT_EQ(ready, 2);
}

TEST_F(AutoClientTest, ToolClientRunsItsJobOverTheToolsEndpointAndQuitsTwoSecondsLater) {
  ScriptedService service(kToolsServiceEndpoint, log);
  std::vector<int> exits;
  auto tool = CreateServiceToolClient(log, &runner, [&](int code) { exits.push_back(code); });
  std::string seen;
  // The job reads the computer name, so a non-empty `seen` shows both that the job ran and that
  // the configuration had arrived by then.
  tool->RunWhenReady([&] { seen = tool->GetConfig()->GetComputerName(); });
  ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, "desk");

  // The clock has stood still since the job ran, so 1999 ms is one short of the two-second delay
  // and the next millisecond brings the exit with code 0.
  runner.AdvanceMs(1999);
  EXPECT_TRUE(exits.empty());
  runner.AdvanceMs(1);
  EXPECT_EQ(exits, std::vector<int>{0});
  // The 15 s time-out finds the job done and says nothing.
  runner.AdvanceMs(15000);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(AutoClientTest, ToolClientWithNoServiceGivesUpAfterFifteenSeconds) {
  std::vector<int> exits;
  auto tool = CreateServiceToolClient(log, &runner, [&](int code) { exits.push_back(code); });
  bool ran = false;
  tool->RunWhenReady([&] { ran = true; });
  // Time moves in one-second steps with the Qt events drained after each, so that attempts to
  // connect can fail and be repeated along the way. After 14 s no exit may have come; the
  // fifteenth second brings it.
  for (int second = 0; second < 14; ++second) {
    runner.AdvanceMs(1000);
    test::DrainQtEvents();
  }
  EXPECT_TRUE(exits.empty());
  runner.AdvanceMs(1000);
  EXPECT_EQ(exits, std::vector<int>{ConnectToolClient::kExitUnreachable});
  EXPECT_FALSE(ran);
}

TEST_F(AutoClientTest, DestroyingWhileAReconnectIsScheduledCancelsIt) {
  // Declared outside the inner scope, so the counter would still be valid if a late slot were to
  // run.
  int losses = 0;
  {
    RemoteConnectServer_AutoClient autoClient(log, &runner,
                                              std::make_unique<LocalEndpointQt>(name, false));
    autoClient.ConnectionLost.connect([&](int) { ++losses; });
    autoClient.adapter()->Connect();
    // The first attempt has failed here, which leaves a retry scheduled for 3 s later when the
    // scope ends.
    ASSERT_TRUE(RunUntil([&] { return losses == 1; }));
  }
  // Ten seconds is well past the 3 s delay, so a retry that outlived the auto client would have
  // come due and shown up as a second loss.
  runner.AdvanceMs(10000);
  test::DrainQtEvents();
  runner.RunUntilIdle();
  EXPECT_EQ(losses, 1);
}

}  // namespace
}  // namespace zarn
