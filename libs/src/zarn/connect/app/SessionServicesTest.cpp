#include "zarn/connect/app/SessionServices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <string>
#include <vector>

#include "testing/HostChild.h"
#include "win32/InputSim.h"
#include "win32/RegistrySim.h"
#include "win32/Windows.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/display/server/testing/FakeVirtualDisplayManager.h"
#include "zarn/display/tools/VirtualMonitorRuntimeSettings.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/RemoteConnectServer_Server.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/messages/ControlRelay.h"

namespace zarn {
namespace {

using rtcproto::ControlPeerAndEvent;
using ::testing::ElementsAre;

void SetDriverPresent(uint32_t value) {
  win32::sim::RegValue v{win32::REG_DWORD, std::vector<uint8_t>(4)};
  std::memcpy(v.data.data(), &value, 4);
  win32::sim::SetRegValue(u"HKLM\\Software\\Zarn Desktop\\Connect", u"VirtualGraphicsDriverPresent",
                          v);
}

// The service's end of the session-services pipe: greets every client as signed on, with a
// configuration and the given active connections; then sends what the test gives it and keeps
// what the client sends.
class ScriptedService {
 public:
  ScriptedService(const std::string& name, const LogComponentPtr& log,
                  std::vector<ActiveConnectionInfo> active)
      : log_(log) {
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
      connect::RemoteConnectServerMesg connections = Connections(active);
      for (const auto* message : {&state, &connections, &config})
        WriteDelimitedMessage(*buffered, *message);
      pipes_.push_back(buffered);
    });
    server_->Listen(&endpoint);
  }
  ~ScriptedService() {
    for (auto& pipe : pipes_) pipe->pipe->Close();
  }

  static connect::RemoteConnectServerMesg Connections(
      const std::vector<ActiveConnectionInfo>& active) {
    connect::RemoteConnectServerMesg message;
    *message.mutable_active_connection_infos() = MakeActiveConnectionInfosMesg(active);
    return message;
  }
  void Send(const connect::RemoteConnectServerMesg& message) {
    for (auto& pipe : pipes_) WriteDelimitedMessage(*pipe, message);
  }
  size_t Clients() const { return pipes_.size(); }
  // The control records the client sent for connections, read so far.
  const std::vector<rtcproto::ControlPeerAndEvent>& Records() {
    for (auto& pipe : pipes_)
      pipe->ReadMessages<connect::RemoteConnectClientMesg>(
          *log_, [this](const connect::RemoteConnectClientMesg& message) {
            if (message.has_send_rtc_control_peer_and_event())
              records_.push_back(
                  message.send_rtc_control_peer_and_event().control_peer_and_event());
          });
    return records_;
  }

 private:
  LogComponentPtr log_;
  std::unique_ptr<LocalServer> server_;
  std::vector<std::shared_ptr<LocalPipeWithBuffer>> pipes_;
  std::vector<rtcproto::ControlPeerAndEvent> records_;
};

// What the session services answered a viewer over the pipe so far: its display status, the
// reconfiguration bracket and the result with its number of displays.
std::vector<std::string> DisplayAnswers(ScriptedService& service) {
  std::vector<std::string> answers;
  for (const auto& r : service.Records()) {
    const auto& status = r.peer_out().desktop_server().session_status();
    if (status.has_virtual_displays())
      answers.push_back("status " + std::to_string(status.virtual_displays().status()));
    if (r.event().has_virtual_displays_reconfiguration())
      answers.push_back(r.event().virtual_displays_reconfiguration().reconfiguring() ? "start"
                                                                                     : "end");
    if (r.event().has_virtual_displays_reconfigure_result()) {
      const auto& result = r.event().virtual_displays_reconfigure_result();
      answers.push_back("result " + std::to_string(result.status()) + " " +
                        std::to_string(result.delivered_display_ids_size()));
    }
  }
  return answers;
}

// The service's record of a viewer's request for displays of the given first modes.
connect::RemoteConnectServerMesg CreateDisplaysRecord(const std::string& connectionId,
                                                      const std::vector<std::pair<int, int>>& sizes,
                                                      bool persist) {
  rtcproto::ControlEvent event;
  auto* create = event.mutable_display_capture_controller_commands()
                     ->mutable_virtual_displays()
                     ->mutable_virtual_display_control()
                     ->mutable_create_displays();
  create->set_persist(persist);
  for (const auto& [width, height] : sizes) {
    auto* mode = create->add_displays()->add_modes();
    mode->mutable_size()->set_width(width);
    mode->mutable_size()->set_height(height);
    mode->set_refresh_rate(60);
  }
  connect::RemoteConnectServerMesg request;
  request.mutable_send_rtc_control_peer_and_event()->set_connection_id(connectionId);
  ControlPeerAndEvent record = MakeEventEnvelope(kHubRtc, event);
  record.add_processed_by("rsrv");
  *request.mutable_send_rtc_control_peer_and_event()->mutable_control_peer_and_event() = record;
  return request;
}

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

  std::unique_ptr<SessionServices> Make() {
    auto services = std::make_unique<SessionServices>(
        log, std::make_unique<LocalEndpointQt>(kSessionServiceEndpoint, false), &runner,
        [this](const LogComponentPtr& log, ThreadRunner* runner, RtcControlRouter& router,
               const std::shared_ptr<ConnectConfig>& config) {
          auto server = MakeVirtualDisplaySessionServer(
              log, runner, router, config,
              std::make_unique<test::FakeVirtualDisplayManager>(journal), [] { return false; });
          displayServer = &static_cast<VirtualDisplaySessionServer&>(*server).Server();
          return server;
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
  std::shared_ptr<test::FakeManagerJournal> journal = std::make_shared<test::FakeManagerJournal>();
  RtcVirtualDisplayServer* displayServer = nullptr;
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

// The service stands in for the RTC session proxy: the viewer's request reaches the session
// services over the service pipe, displays are made, and the answers go back over the pipe.
TEST_F(SessionServicesTest, ServiceFedConnectionsGetDisplaysThatPhysicalInputClearsOnceAlone) {
  SetDriverPresent(1);
  ActiveConnectionInfo connection;
  connection.connectionId = "c1";
  connection.authType = 1;
  ScriptedService service(kSessionServiceEndpoint, log, {connection});
  auto services = Make();
  services->Start();
  ASSERT_TRUE(RunUntilLine("SessionServices connected and config ready"));
  ASSERT_TRUE(RunUntil([&] { return services->Router().GetActiveConnectionInfos().size() == 1u; }));

  service.Send(CreateDisplaysRecord("c1", {{1920, 1080}, {1920, 1080}}, true));
  ASSERT_TRUE(RunUntil([&] { return journal->live == 2; }));
  EXPECT_THAT(displayServer->HeldDisplayIds(), ElementsAre("vd.0", "vd.1"));

  // The layout pass ends: the viewer gets its status, the reconfiguration bracket and the result.
  displayServer->Manager()->reconfigured();
  runner.AdvanceMs(50);
  std::vector<std::string> answers;
  ASSERT_TRUE(RunUntil([&] {
    answers = DisplayAnswers(service);
    return answers.size() >= 4;
  }));
  EXPECT_THAT(answers, ElementsAre("status 1", "start", "end", "result 1 2"));

  // Physical input while the connection is there keeps the displays; once the service lists no
  // connection, the displays its persist flag kept are cleared, once.
  capture->Clear();
  win32::sim::PhysicalKey(win32::sim::KeyInput{.vk = 0x41});
  runner.RunUntilIdle();
  EXPECT_THAT(DisplayLines(), ElementsAre("Not clearing persistent connect config virtual "
                                          "displays, active sessions exist: Physical input "
                                          "detected"));
  service.Send(ScriptedService::Connections({}));
  ASSERT_TRUE(RunUntil([&] { return displayServer->SessionCount() == 0u; }));
  EXPECT_EQ(journal->live, 2);
  capture->Clear();
  // Injected input is the remote user's and clears nothing.
  win32::sim::PhysicalMouse(win32::sim::MouseInput{.pt = {3, 4}, .injected = true});
  runner.RunUntilIdle();
  EXPECT_TRUE(DisplayLines().empty());
  // A burst of mouse movement and a key clear once: nothing is left the second time.
  for (int i = 0; i < 100; ++i) win32::sim::PhysicalMouse(win32::sim::MouseInput{.pt = {i, i}});
  runner.RunUntilIdle();
  win32::sim::PhysicalKey(win32::sim::KeyInput{.vk = 0x41});
  runner.RunUntilIdle();
  EXPECT_THAT(DisplayLines(), ElementsAre("Clearing persistent connect config virtual displays: "
                                          "Physical input detected"));
  EXPECT_EQ(journal->live, 0);
  EXPECT_FALSE(journal->lockHeld);
}

// The live monitors of the driver's record (uid and first mode), as the virtual display manager
// of whichever process wrote it last.
std::vector<std::string> DriverMonitors() {
  std::vector<std::string> monitors;
  const auto value =
      win32::sim::GetRegValue(u"HKLM\\Software\\Zarn Desktop\\VirtualMonitors", u"RuntimeSettings");
  if (!value) return monitors;
  VirtualMonitorRuntimeSettings record{};
  std::memcpy(&record, value->data.data(), std::min(value->data.size(), sizeof record));
  for (const auto& entry : record.entries) {
    if (entry.uid == MONITOR_UID_INVALID || !IsValidVirtualMonitorResolution(entry.resolutions[0]))
      continue;
    monitors.push_back(std::to_string(entry.uid) + " " +
                       std::to_string(entry.resolutions[0].width) + "x" +
                       std::to_string(entry.resolutions[0].height));
  }
  return monitors;
}

// Two processes: the host program in its session-services role, with its own display server on
// the Windows manager and the display stand-in, fed by the service stand-in of this process over
// the session-services pipe. The viewer's request makes the driver's record hold two monitors;
// the answers come back over the pipe (the reconfiguration ends at the server's timeout: no
// driver presents the monitors in the host's process); the connection leaving the list removes
// them again, and the host ends when the service goes.
TEST_F(SessionServicesTest, TheHostProgramsSessionServicesMakeTheDisplaysTheServiceAsksFor) {
  SetDriverPresent(1);
  ActiveConnectionInfo connection;
  connection.connectionId = "c1";
  connection.authType = 1;
  auto service = std::make_unique<ScriptedService>(kSessionServiceEndpoint, log,
                                                   std::vector<ActiveConnectionInfo>{connection});
  test::ScopedTempDir logs;
  host_test::Child host(
      ZARN_CONNECT_PROGRAM, {"--sessionservice"},
      host_test::Environment(
          {"ZARN_LOG_DIR=" + logs.path(), "ZARN_SIM_ROOT=" + root.path().string(),
           "LSAN_OPTIONS=print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS}));
  ASSERT_TRUE(host.started());
  auto hostLog = [&] {
    std::vector<std::string> kinds;
    host_test::Logs(logs.path(), "", &kinds);
    std::string text;
    for (const auto& kind : kinds) text += host_test::Logs(logs.path(), kind, nullptr);
    return text;
  };

  // The request follows the greeting and the connection list on the host's pipe.
  ASSERT_TRUE(RunUntil([&] { return service->Clients() == 1u; })) << hostLog();
  service->Send(CreateDisplaysRecord("c1", {{1920, 1080}, {1280, 720}}, false));
  ASSERT_TRUE(RunUntil([&] { return DriverMonitors().size() == 2u; })) << hostLog();
  EXPECT_THAT(DriverMonitors(), ElementsAre("1 1920x1080", "2 1280x720"));

  std::vector<std::string> answers;
  ASSERT_TRUE(RunUntil([&] {
    answers = DisplayAnswers(*service);
    return answers.size() >= 4;
  })) << hostLog();
  EXPECT_THAT(answers, ElementsAre("status 1", "start", "end", "result 1 2"));

  // The connection leaves the list: its displays go and the host closes the driver's device,
  // which takes the driver's monitors with it (the record is not rewritten).
  service->Send(ScriptedService::Connections({}));
  ASSERT_TRUE(RunUntil([&] {
    return host_test::InOrder(
        hostLog(), {"Owner connection closing, releasing ownership: c1",
                    "Removing virtual displays on owner connection close",
                    "Closing the virtual display device", "Releasing global virtual display lock"});
  })) << hostLog();
  // The pipe's close is written by this process's event loop, which runs while the host ends.
  service.reset();
  int exitCode = -1;
  ASSERT_TRUE(RunUntil([&] {
    if (exitCode == -1) exitCode = host.WaitWithin(std::chrono::milliseconds(0));
    return exitCode != -1;
  })) << hostLog();
  EXPECT_EQ(exitCode, 0) << hostLog();
}

// The session's display server carries the headless fallback: on a host without a real monitor
// the fallback display appears 500 ms after the first connection (while no connection asked for
// displays) and goes when the last connection closes.
TEST(VirtualDisplaySessionServerTest, AHeadlessHostGetsTheFallbackWhileConnected) {
  win32::sim::ScopedSimRoot root;
  SetDriverPresent(1);
  test::ManualClock clock;
  test::ManualRunner runner{clock};
  auto log = Logger::Instance()->CreateComponent("test", {});
  auto config = std::make_shared<test::InMemoryConnectConfig>();
  auto journal = std::make_shared<test::FakeManagerJournal>();
  {
    RtcControlRouter router{log, &runner, "rss"};
    auto server = MakeVirtualDisplaySessionServer(
        log, &runner, router, config, std::make_unique<test::FakeVirtualDisplayManager>(journal),
        [] { return true; });
    auto list = [&](bool connected) {
      std::vector<ActiveConnectionInfo> infos;
      if (connected) {
        ActiveConnectionInfo info;
        info.connectionId = "a";
        info.authType = 1;
        infos.push_back(info);
      }
      router.SetActiveConnectionInfos(MakeActiveConnectionInfosMesg(infos));
    };
    list(true);
    router.GetOrCreateControl("a");
    runner.AdvanceMs(499);
    EXPECT_THAT(journal->events, ::testing::IsEmpty());
    runner.AdvanceMs(1);
    EXPECT_THAT(journal->events,
                ::testing::ElementsAre("create Zarn Desktop Fallback Display vd.0"));
    list(false);
    runner.AdvanceMs(1000);
    EXPECT_THAT(journal->events, ::testing::ElementsAre("create Zarn Desktop Fallback Display vd.0",
                                                        "destroy vd.0"));
  }
  runner.RunUntilIdle();
}

}  // namespace
}  // namespace zarn
