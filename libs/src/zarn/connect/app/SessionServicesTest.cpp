#include "zarn/connect/app/SessionServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/InputSim.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/connect/app/InterimVirtualDisplayServer.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/ipc/testing/PipeTestSupport.h"

namespace zarn {
namespace {

// The service's end of the session-services pipe: greets every client as signed on, with a
// configuration and the given active connections.
class ScriptedService {
 public:
  ScriptedService(const std::string& name, const LogComponentPtr& log,
                  std::vector<ActiveConnectionInfo> active) {
    LocalEndpointQt endpoint(name, false);
    server_ = endpoint.CreateServer(log, ThreadRunnerQt::Current());
    server_->NewConnection.connect([this, active](const std::shared_ptr<LocalPipe>& pipe) {
      auto buffered = std::make_shared<LocalPipeWithBuffer>(pipe);
      pipe->StartReading();
      connect::RemoteConnectServerMesg state;
      auto* change = state.mutable_server_state_change();
      change->set_old_state(0);
      change->set_new_state(2);
      change->set_close_code(0);
      change->set_close_detail(0);
      connect::RemoteConnectServerMesg config;
      auto* value = config.mutable_server_config()->add_values();
      value->set_name("ComputerName");
      value->set_type(0);
      value->set_string_value("desk");
      connect::RemoteConnectServerMesg connections;
      *connections.mutable_active_connection_infos() = MakeActiveConnectionInfosMesg(active);
      for (const auto* message : {&state, &connections, &config})
        WriteDelimitedMessage(*buffered, *message);
      pipes_.push_back(buffered);
    });
    server_->Listen(&endpoint);
  }
  ~ScriptedService() {
    for (auto& pipe : pipes_) pipe->pipe->Close();
  }

 private:
  std::unique_ptr<LocalServer> server_;
  std::vector<std::shared_ptr<LocalPipeWithBuffer>> pipes_;
};

class SessionServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::EnsureQtApplication();
    clock = new test::ManualClock();
  }
  static void TearDownTestSuite() {
    delete clock;
    clock = nullptr;
  }

  std::unique_ptr<SessionServices> Make(std::vector<std::string> persistentDisplays = {}) {
    auto services = std::make_unique<SessionServices>(
        log, std::make_unique<LocalEndpointQt>(kSessionServiceEndpoint, false), &runner,
        [persistentDisplays](const LogComponentPtr& log, ThreadRunner*,
                             RemoteConnectServer_AutoClient& client) {
          return std::make_unique<InterimVirtualDisplayServer>(log, *client.client(),
                                                               persistentDisplays);
        });
    services->Done.connect([this] { ++done; });
    return services;
  }

  bool RunUntil(const std::function<bool()>& condition) {
    return test::RunQtUntil([&] {
      runner.RunUntilIdle();
      return condition();
    });
  }
  bool RunUntilLine(const std::string& line) {
    return RunUntil([&] { return capture->Contains(line, "sess_serv"); });
  }
  std::vector<std::string> DisplayLines() { return capture->Messages("vdsrv"); }

  win32::sim::ScopedSimRoot root;
  test::ScopedPipeDirectory pipeDirectory;
  test::ScopedLogCapture capture;
  static test::ManualClock* clock;
  test::ManualRunner runner{*clock};
  LogComponentPtr log = Logger::Instance()->CreateComponent("connect_app", {});
  int done = 0;
};

test::ManualClock* SessionServicesTest::clock = nullptr;

TEST_F(SessionServicesTest, ConnectsAndIsDoneAtTheFirstLoss) {
  auto service = std::make_unique<ScriptedService>(kSessionServiceEndpoint, log,
                                                   std::vector<ActiveConnectionInfo>{});
  auto services = Make();
  services->Start();
  ASSERT_TRUE(RunUntilLine("SessionServices connected and config ready"));
  EXPECT_EQ(capture->Messages("sess_serv").front(), "Starting session services");
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 1);
  EXPECT_EQ(done, 0);

  service.reset();
  ASSERT_TRUE(RunUntil([&] { return done == 1; }));
  EXPECT_TRUE(capture->Contains("SessionServices disconnected (consecutive: 1)", "sess_serv"));
  services.reset();
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 0);
}

TEST_F(SessionServicesTest, WithoutServiceDoneAtOnce) {
  auto services = Make();
  services->Start();
  ASSERT_TRUE(RunUntil([&] { return done == 1; }));
  EXPECT_TRUE(capture->Contains("SessionServices disconnected (consecutive: 1)", "sess_serv"));
  EXPECT_FALSE(capture->Contains("SessionServices connected and config ready", "sess_serv"));
}

TEST_F(SessionServicesTest, PhysicalInputClearsPersistentDisplaysOnlyWithoutActiveSessions) {
  ActiveConnectionInfo connection;
  connection.connectionId = "c1";
  struct Case {
    std::vector<ActiveConnectionInfo> active;
    std::vector<std::string> displays;
    std::vector<std::string> firstBurst;
    std::vector<std::string> secondBurst;
  };
  const std::string keep =
      "Not clearing persistent connect config virtual displays, active sessions exist: Physical "
      "input detected";
  const std::string clear =
      "Clearing persistent connect config virtual displays: Physical input "
      "detected";
  const Case cases[] = {
      {{connection}, {"vd.1"}, {keep}, {keep, keep}},
      {{}, {"vd.1"}, {clear}, {clear}},  // nothing left to clear the second time
      {{connection}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active.size() * 10 + c.displays.size());
    ScriptedService service(kSessionServiceEndpoint, log, c.active);
    auto services = Make(c.displays);
    services->Start();
    ASSERT_TRUE(RunUntilLine("SessionServices connected and config ready"));
    ASSERT_TRUE(RunUntil([&] {
      return services->ServiceClient().client()->GetActiveConnections().size() == c.active.size();
    }));
    capture->Clear();

    // Injected input is the remote user's.
    win32::sim::PhysicalMouse(win32::sim::MouseInput{.pt = {3, 4}, .injected = true});
    win32::sim::PhysicalKey(win32::sim::KeyInput{.vk = 0x41, .injected = true});
    runner.RunUntilIdle();
    EXPECT_TRUE(DisplayLines().empty());

    // A burst of mouse movement asks once.
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(win32::sim::PhysicalMouse(win32::sim::MouseInput{.pt = {i, i}}), 1);
    runner.RunUntilIdle();
    EXPECT_EQ(DisplayLines(), c.firstBurst);

    win32::sim::PhysicalKey(win32::sim::KeyInput{.vk = 0x41});
    runner.RunUntilIdle();
    EXPECT_EQ(DisplayLines(), c.secondBurst);
  }
}

TEST(InterimVirtualDisplayServerTest, HasNoDisplaysUnlessGiven) {
  test::ScopedLogCapture capture;
  test::ManualClock clock;
  test::ManualRunner runner(clock);
  auto log = Logger::Instance()->CreateComponent("connect_app", {});
  RemoteConnectServer_Client client(log, &runner);
  InterimVirtualDisplayServer server(log, client);
  server.ClearPersistentDisplays("Physical input detected");
  EXPECT_TRUE(server.PersistentDisplays().empty());
  EXPECT_TRUE(capture->Messages("vdsrv").empty());
}

}  // namespace
}  // namespace zarn
