/*
 * Drives the server end of the desktop proxy link on a manual clock, with the pipe, the listener
 * and the launcher replaced by in-memory fakes. A test builds the server on the fixture's session,
 * authenticates, usually starts the launches, then connects a fake pipe through the listener and
 * feeds it the messages a desktop proxy would send. Queued work and timers advance when the test
 * runs the runner, so a step usually ends by running it idle before anything is checked. Results
 * are read from the recorded launches, the bytes written to the pipe, the forced disconnect errors
 * and the captured log.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/SharedMem.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/DelimitedFrames.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"
#include "zarn/protocol/rtc/proxy/desktop/server/VideoCaptureProxy.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

namespace zarn {
namespace {

using test::Delimited;

// A pipe without a socket: the peer identity is whatever the test passes in, and both directions
// use the same delimited framing as the real link, so the server's own parser and writer are
// exercised.
class FakePipe : public LocalPipe {
 public:
  FakePipe(uid_t uid, pid_t pid, uint32_t session = ClientIdentity::kNoSession)
      : uid_(uid), pid_(pid), session_(session) {}
  void StartReading() override {}
  void Write(const void* data, size_t length) override {
    // Output is only ever appended, so Messages() decodes the whole history on each call. Tests
    // that look for one new message take the count first and compare with before + 1.
    written.append(static_cast<const char*>(data), length);
  }
  void Close() override {
    if (closed) return;
    // Set before Closed() is raised, so a Close() called again from a close handler returns at
    // once and the signal is raised a single time, whichever side closes first.
    closed = true;
    Closed();
  }
  std::optional<ClientIdentity> GetPeerIdentity() override {
    ClientIdentity identity;
    identity.uid = uid_;
    identity.pid = pid_;
    identity.sessionId = session_;
    return identity;
  }
  // Delivers one whole frame synchronously. What the server defers to its runner is still pending
  // on return, so callers run the runner before checking.
  void Feed(const rtcproto::DesktopProxyClientMesg& message) {
    const std::string bytes = Delimited(message);
    DataReceived(bytes.data(), bytes.size());
  }
  std::vector<rtcproto::DesktopProxyServerMesg> Messages() const {
    return test::Undelimit<rtcproto::DesktopProxyServerMesg>(written);
  }

  std::string written;
  bool closed = false;

 private:
  uid_t uid_;
  pid_t pid_;
  uint32_t session_;
};

class FakeLocalServer : public LocalServer {
 public:
  void Listen(LocalEndpoint*) override { listening = true; }
  void StartListening(bool worldAccess) override {
    listening = true;
    world = worldAccess;
  }
  void StopListening() override { listening = false; }
  bool listening = false;
  // Starts as true so that a test finding it false knows StartListening(false) was really called.
  bool world = true;
};

// Reports success for each launch but starts nothing, so the server keeps waiting until a test
// calls Connect(). This is what lets launch attempts pile up and be counted.
class RecordingLauncher : public IDesktopProxyLauncher {
 public:
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override {
    launches.push_back(parameters);
    return true;
  }
  void EndDesktopProxyLaunches(const std::string& endpoint, uint32_t connectedProcessId) override {
    ends.emplace_back(endpoint, connectedProcessId);
  }
  std::vector<LaunchParameters> launches;
  // Pairs of endpoint name and connected process id; the id is 0 when the server is stopped with
  // no desktop proxy connected.
  std::vector<std::pair<std::string, uint32_t>> ends;
};

constexpr char kUserSid[] = "S-1-5-21-1-2-3-1001";

// Holds one session and one server at a time. Expected order in a test: MakeServer(),
// Authenticate(), Start() where launches matter, then Connect(), because Connect() uses the
// listener that MakeServer() stored.
class RtcDesktopProxyServerTest : public ::testing::Test {
 protected:
  RtcDesktopProxyServerTest() {
    // The logger is process-wide. Everything is let through at trace level so that checks on log
    // text do not depend on a message's level; the destructor puts the empty rules back for other
    // tests.
    Logger::Instance()->ApplyRegexRules({{std::regex(".*"), Logger::Trace}});
    NewSession();
  }
  ~RtcDesktopProxyServerTest() override {
    // The server goes first because it works on the session's control, and the recorder goes
    // before the session whose signal it listens to. The last idle run lets work queued by this
    // teardown finish while the runner, the launcher and the log capture still exist.
    server_.reset();
    disconnects_.reset();
    session_.reset();
    runner_.RunUntilIdle();
    Logger::Instance()->ApplyRegexRules({});
  }

  // Also called between table cases, to start again with a fresh control. The server must be
  // dropped before that, since it was given the old session's control.
  void NewSession() {
    disconnects_.reset();
    session_ = std::make_unique<RtcSession>(log_, &runner_);
    session_->GetControl()->SetSession(session_.get());
    session_->GetControl()->SetRunner(&runner_);
    // Created last because it binds to the control of the session just made; a recorder kept from
    // the old session would see no errors of the new one.
    disconnects_ = std::make_unique<DisconnectRecorder>(*session_->GetControl());
  }

  // Can be called again within a test: the new server is built, then replaces the old one. The
  // launcher and its records are shared by both.
  void MakeServer(RtcDesktopProxy_Server::DesktopProxyClientOptions options = Options()) {
    server_ = std::make_unique<RtcDesktopProxy_Server>(
        log_, &runner_, options, config_, [this](const LogComponentPtr&, ThreadRunner*) {
          auto listener = std::make_unique<FakeLocalServer>();
          // The server owns the listener and the fixture keeps only a plain pointer, which is
          // valid as long as the server created by this call lives.
          listener_ = listener.get();
          return listener;
        });
    server_->SetLauncher(&launcher_);
    // Reads the flag at each call rather than copying it, so a test can make the user's session
    // disappear after the server is built.
    server_->SetSessionFinder([this](const LogComponentPtr&,
                                     const IDesktopProxyLauncher::LaunchParameters&,
                                     bool) { return userHasSession_; });
    // Fake pipes carry invented process ids that the real check would refuse. Installing an empty
    // function brings the real check back.
    server_->SetPeerCheckForTesting([](LocalPipe&, const std::string&) { return true; });
    server_->SetControl(session_->GetControl());
  }

  // Only these fields are set; the rest keep their defaults, and the init test expects the
  // matching flags, such as clipboard and set_display, to be false.
  static RtcDesktopProxy_Server::DesktopProxyClientOptions Options() {
    RtcDesktopProxy_Server::DesktopProxyClientOptions options;
    options.video = true;
    options.input = true;
    options.checkQuit = true;
    options.maxAudioChannels = 2;
    options.sharedMemoryCapture = true;
    return options;
  }

  // Without a user the server treats the connection as anonymous. The rights value 7 is what later
  // tests expect as the access mask, both in the relayed message and after a refused grant.
  void Authenticate(bool withUser = true) {
    RtcControl::AuthInfo info;
    info.kind = withUser ? 1 : 3;
    if (withUser) info.user = LocalUser(kUserSid);
    info.rights = AccessMask(7);
    session_->SetAuthInfo(info);
    runner_.RunUntilIdle();
  }

  // By default the peer has this process's own account, an invented process id and session 3. The
  // pipe is shared, so a test can still read its bytes and closed flag after the server has let it
  // go.
  std::shared_ptr<FakePipe> Connect(uid_t uid = ::geteuid(), pid_t pid = 4321,
                                    uint32_t session = 3) {
    auto pipe = std::make_shared<FakePipe>(uid, pid, session);
    listener_->NewConnection(pipe);
    runner_.RunUntilIdle();
    return pipe;
  }

  // Moves the server from unlimited launching to counted relaunching: after this message, a lost
  // connection gets a limited number of attempts.
  void ReportLaunchSuccess(FakePipe& pipe) {
    rtcproto::DesktopProxyClientMesg message;
    message.mutable_launch_success()->set_launched(true);
    pipe.Feed(message);
    runner_.RunUntilIdle();
  }

  // Seconds of ticks; how many launches they made.
  size_t Tick(int seconds) {
    // Counting from the current size makes the result independent of launches already recorded,
    // including the immediate one made by Start() or by a lost connection.
    const size_t before = launcher_.launches.size();
    for (int i = 0; i < seconds; ++i) runner_.AdvanceMs(1000);
    return launcher_.launches.size() - before;
  }

  // Collects forced disconnects instead of acting on them. Being a sigslot receiver, it
  // disconnects itself from the signal when destroyed.
  struct DisconnectRecorder : sigslot::has_slots<> {
    explicit DisconnectRecorder(RtcControl& control) {
      control.SignalForceDisconnect.connect(this, &DisconnectRecorder::On);
    }
    void On(RtcControl*, const rtcproto::ErrorMesg& error) { errors.push_back(error); }
    std::vector<rtcproto::ErrorMesg> errors;
  };

  // Members are destroyed in reverse order, so the clock, runner, logs and launcher declared here
  // outlive the session and server that use them. Keep the server after the launcher, to which it
  // holds a plain pointer.
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<test::InMemoryConnectConfig> config_ =
      std::make_shared<test::InMemoryConnectConfig>();
  RecordingLauncher launcher_;
  bool userHasSession_ = true;
  std::unique_ptr<RtcSession> session_;
  std::unique_ptr<DisconnectRecorder> disconnects_;
  FakeLocalServer* listener_ = nullptr;
  std::unique_ptr<RtcDesktopProxy_Server> server_;
};

// Being authenticated is not enough to launch: five seconds pass without Start() and nothing is
// recorded.
TEST_F(RtcDesktopProxyServerTest, ListensWithoutWorldAccessAndLaunchesNothingBeforeStart) {
  MakeServer();
  EXPECT_TRUE(listener_->listening);
  EXPECT_FALSE(listener_->world);
  EXPECT_EQ(listener_->Name(), server_->EndpointName());
  Authenticate();
  EXPECT_EQ(Tick(5), 0u);
}

// Before a desktop proxy has reported success there is no cap: one launch at once, then one per
// second, so 100 seconds give exactly 100 more and no disconnect.
TEST_F(RtcDesktopProxyServerTest, LaunchesEverySecondWithoutLimitBeforeASuccess) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  ASSERT_EQ(launcher_.launches.size(), 1u);  // the first at once
  const auto& first = launcher_.launches[0];
  EXPECT_EQ(first.user.user, kUserSid);
  // The endpoint name is passed on the command line, which tells the launched process which
  // listener to connect to.
  EXPECT_EQ(first.arguments, (std::vector<std::string>{"--desktopproxy", server_->EndpointName()}));
  EXPECT_EQ(Tick(100), 100u);
  EXPECT_TRUE(disconnects_->errors.empty());
  EXPECT_TRUE(logs_->Contains("Starting desktop proxy server for: " + std::string(kUserSid)));
}

// The limit counts the relaunch made at once as the first attempt: 1 + 40 ticks = 41 launches. The
// next tick launches nothing and forces the disconnect instead.
TEST_F(RtcDesktopProxyServerTest, AfterASuccessFortyOneAttemptsThenCode9) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  auto pipe = Connect();
  EXPECT_EQ(Tick(3), 0u);  // connected: no launches
  ReportLaunchSuccess(*pipe);
  // Drops the launches made before the connection, so the sizes below count relaunches only.
  launcher_.launches.clear();
  pipe->Close();
  runner_.RunUntilIdle();  // the relaunch runs at once
  EXPECT_EQ(launcher_.launches.size(), 1u);
  EXPECT_EQ(Tick(40), 40u);
  EXPECT_TRUE(disconnects_->errors.empty());
  EXPECT_EQ(Tick(1), 0u);  // the 42nd tick
  ASSERT_EQ(disconnects_->errors.size(), 1u);
  EXPECT_EQ(disconnects_->errors[0].code(), rtcproto::ErrorMesg::InternalServerError);
  EXPECT_EQ(disconnects_->errors[0].text(), "Too many desktop proxy relaunch attempts");
}

// With the user's session gone, the run at once after the close and the next tick still launch;
// the third run gives up with its own error code, well before the 41-attempt limit.
TEST_F(RtcDesktopProxyServerTest, UserSessionGoneEndsOnTheThirdTick) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  auto pipe = Connect();
  ReportLaunchSuccess(*pipe);
  // Changed only after the success report, so the session is seen as lost during relaunching and
  // not at the first launch.
  userHasSession_ = false;
  launcher_.launches.clear();
  pipe->Close();
  runner_.RunUntilIdle();
  EXPECT_EQ(launcher_.launches.size(), 1u);
  EXPECT_EQ(Tick(1), 1u);
  EXPECT_TRUE(disconnects_->errors.empty());
  EXPECT_EQ(Tick(1), 0u);
  ASSERT_EQ(disconnects_->errors.size(), 1u);
  EXPECT_EQ(disconnects_->errors[0].code(), rtcproto::ErrorMesg::AnotherUserConnected);
}

// The finder answers no here as well, yet ten ticks give ten launches. With no user to look for,
// the missing-session rule that ends a named user's connection on the third run does not apply.
TEST_F(RtcDesktopProxyServerTest, AnAnonymousConnectionAlwaysHasASession) {
  MakeServer();
  Authenticate(false);
  userHasSession_ = false;
  server_->Start();
  runner_.RunUntilIdle();
  auto pipe = Connect();
  ReportLaunchSuccess(*pipe);
  pipe->Close();
  runner_.RunUntilIdle();
  EXPECT_EQ(Tick(10), 10u);
  EXPECT_TRUE(disconnects_->errors.empty());
  EXPECT_TRUE(logs_->Contains("Starting desktop proxy server for: Anonymous user"));
  EXPECT_TRUE(launcher_.launches.back().user.user.empty());
}

// Fixes the opening sequence on a new pipe: access mask, init, then the current video and audio
// capture states, both off because nothing has asked for capture yet.
TEST_F(RtcDesktopProxyServerTest, ConnectSendsInitCaptureStatesAndTakesTheSession) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  auto pipe = Connect(::geteuid(), 4321, 7);
  const auto messages = pipe->Messages();
  // At least four, not exactly four: the test pins the order of the opening messages and leaves
  // room for others after them.
  ASSERT_GE(messages.size(), 4u);
  // The access mask goes first, through the relay.
  ASSERT_TRUE(messages[0].has_control_peer_and_event());
  EXPECT_EQ(messages[0].control_peer_and_event().event().local_access_mask_changed().access_mask(),
            7u);
  ASSERT_TRUE(messages[1].has_init());
  const auto& init = messages[1].init();
  EXPECT_FALSE(init.clipboard());
  EXPECT_TRUE(init.video());
  EXPECT_TRUE(init.input());
  EXPECT_FALSE(init.set_display());
  EXPECT_FALSE(init.virtual_displays());
  EXPECT_TRUE(init.check_quit());
  EXPECT_EQ(init.max_audio_channels(), 2u);
  EXPECT_TRUE(init.shared_memory_capture());
  EXPECT_TRUE(init.has_config());
  // Both lock flags are off because the finder reports a session for the user; the test with a
  // missing session covers the other case.
  EXPECT_FALSE(init.lock_workstation());
  EXPECT_FALSE(init.lock_screen_only());
  ASSERT_TRUE(messages[2].has_video_capture());
  EXPECT_FALSE(messages[2].video_capture().start());
  ASSERT_TRUE(messages[3].has_audio_capture_start());
  EXPECT_FALSE(messages[3].audio_capture_start());
  // The 7 here is the session id given to Connect(), taken from the pipe's peer identity; it is
  // unrelated to the access mask of 7.
  EXPECT_EQ(session_->captureSessionId, 7u);
  EXPECT_TRUE(server_->HasClient());
}

// The agent's own hub, which carries the presenter's partners to an injector, may not raise a
// mask change: it announces none (the desktop proxy would refuse it) and logs no refusal.
TEST_F(RtcDesktopProxyServerTest, TheAgentsHubAnnouncesNoAccessMask) {
  MakeServer();
  auto hub = std::make_shared<RtcControl>(log_, "mpic");
  // Every bit is set before the hub is handed over, so there is a mask that could be announced and
  // its absence below means something.
  hub->GetAccessMask().Set(0xffffffffu, true);
  hub->SetRunner(&runner_);
  server_->SetControl(hub);
  auto pipe = Connect(::geteuid(), 4321, 7);
  const auto messages = pipe->Messages();
  ASSERT_FALSE(messages.empty());
  // With no mask message in front, init is the first message here, not the second.
  EXPECT_TRUE(messages[0].has_init());
  for (const auto& m : messages) EXPECT_FALSE(m.has_control_peer_and_event());
  EXPECT_FALSE(logs_->Contains("not trusted to grant rights"));
  EXPECT_EQ(hub->GetAccessMask().Get(), 0xffffffffu);
  // Ends the server inside the test body, while the local reference to the hub still exists.
  server_.reset();
}

// The two flags differ in lifetime: lock_workstation is dropped once a desktop proxy has reported
// success, while lock_screen_only stays set for as long as the session is missing.
TEST_F(RtcDesktopProxyServerTest, WithoutItsSessionTheInitLocksTheWorkstationUntilASuccess) {
  MakeServer();
  Authenticate();
  userHasSession_ = false;
  server_->Start();
  runner_.RunUntilIdle();
  auto pipe = Connect();
  // Index 1, because the access mask message comes first on a session's control.
  auto init = pipe->Messages()[1].init();
  EXPECT_TRUE(init.lock_workstation());
  EXPECT_TRUE(init.lock_screen_only());
  ReportLaunchSuccess(*pipe);
  pipe->Close();
  runner_.RunUntilIdle();
  // Connects right after the immediate relaunch. Waiting two more ticks would reach the point
  // where a missing session ends the connection.
  auto second = Connect();
  init = second->Messages()[1].init();
  EXPECT_FALSE(init.lock_workstation());
  EXPECT_TRUE(init.lock_screen_only());
}

// Both pipes have the same account, process and session, so the second is turned away only because
// a client is already connected.
TEST_F(RtcDesktopProxyServerTest, ASecondClientIsClosedAndTheFirstKeepsWorking) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  auto first = Connect();
  auto second = Connect();
  EXPECT_TRUE(second->closed);
  EXPECT_FALSE(first->closed);
  EXPECT_TRUE(logs_->Contains("Rejecting connection because we're already connected"));
  const size_t before = first->Messages().size();
  auto capturer = server_->CreateVideoCapturer();
  // Starting a capturer is the probe that the first pipe is still in use: it must produce exactly
  // one new message there and that message must say start.
  capturer->Start(cricket::VideoFormat());
  const auto after = first->Messages();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_TRUE(after.back().video_capture().start());
}

// The RTC session proxy ends while the session's parts may still hold the server: the desktop
// proxy's pipe closes (the desktop proxy then ends), no launch follows and a desktop proxy that
// connects late is turned away.
TEST_F(RtcDesktopProxyServerTest, StopClosesThePipeAndLaunchesNoMore) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  // Leaves launches that never connected, so that Stop() has something to end besides the
  // connected process.
  EXPECT_EQ(Tick(2), 2u);
  auto connected = Connect(::geteuid(), 4321);
  EXPECT_FALSE(connected->closed);
  server_->Stop();
  runner_.RunUntilIdle();
  EXPECT_TRUE(connected->closed);
  // The launches still starting are ended, all but the one that connected.
  using End = std::pair<std::string, uint32_t>;
  EXPECT_EQ(launcher_.ends, (std::vector<End>{{server_->EndpointName(), 4321u}}));
  EXPECT_EQ(Tick(5), 0u);
  auto late = Connect();
  EXPECT_TRUE(late->closed);
  EXPECT_EQ(Tick(5), 0u);
  // Stopping twice is allowed, and the second call ends no launches again.
  server_->Stop();
  EXPECT_EQ(launcher_.ends.size(), 1u);
}

// A server stopped before any desktop proxy connected has every launch ended; one that never
// started launches none.
TEST_F(RtcDesktopProxyServerTest, StopBeforeAConnectionEndsEveryLaunch) {
  MakeServer();
  // Nothing was ever launched by this server, so there is nothing to end and the launcher is not
  // called.
  server_->Stop();
  EXPECT_TRUE(launcher_.ends.empty());
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  server_->Stop();
  using End = std::pair<std::string, uint32_t>;
  // Process id 0 says that no launch connected, so none is to be spared.
  EXPECT_EQ(launcher_.ends, (std::vector<End>{{server_->EndpointName(), 0u}}));
}

// Checks that both the account and the process are verified, and that a refused peer changes
// nothing: the listener stays open and the launches go on.
TEST_F(RtcDesktopProxyServerTest, OnlyTheDesktopProxyItStartedMayConnect) {
  MakeServer();
  server_->SetPeerCheckForTesting({});  // the real check
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  // Another account, then this account's own process that is no desktop proxy of this server.
  auto stranger = Connect(::geteuid() + 1, 4321);
  EXPECT_TRUE(stranger->closed);
  // The right account and a process that really exists, which shows that matching the account
  // alone does not let a peer in.
  auto self = Connect(::geteuid(), ::getpid());
  EXPECT_TRUE(self->closed);
  EXPECT_FALSE(server_->HasClient());
  EXPECT_TRUE(
      logs_->Contains("Refusing desktop proxy connection from process 4321: other account"));
  EXPECT_TRUE(listener_->listening);
  // Still launching.
  EXPECT_EQ(Tick(2), 2u);
}

// Only an explicit "cannot record" disconnects; an absent answer does not. Missing input rights
// are merely logged, and only when recording was not refused: {false, false} disconnects without
// the input message, while {absent, false} logs it and stays connected.
TEST_F(RtcDesktopProxyServerTest, PermissionsReport) {
  struct Case {
    std::optional<bool> record, input;
    bool disconnect;
    bool logsNoInput;
  };
  const Case cases[] = {
      {false, true, true, false}, {false, false, true, false}, {std::nullopt, false, false, true},
      {true, false, false, true}, {true, true, false, false},  {false, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    MakeServer();
    Authenticate();
    auto pipe = Connect();
    disconnects_->errors.clear();
    logs_->Clear();
    rtcproto::DesktopProxyClientMesg message;
    auto* report = message.mutable_permissions_report();
    // An absent optional leaves the field unset, which the server must tell apart from false.
    if (c.record) report->set_can_record_screen(*c.record);
    if (c.input) report->set_can_inject_input(*c.input);
    pipe->Feed(message);
    runner_.RunUntilIdle();
    ASSERT_EQ(disconnects_->errors.size(), c.disconnect ? 1u : 0u);
    if (c.disconnect) {
      EXPECT_EQ(disconnects_->errors[0].code(),
                rtcproto::ErrorMesg::ScreenRecordingPermissionNotAvailable);
      EXPECT_EQ(disconnects_->errors[0].text(), "Can not record the screen due to permissions");
    }
    EXPECT_EQ(logs_->Contains("Client does not have the ability to inject input"), c.logsNoInput);
    // The server is dropped before NewSession() replaces the session whose control it uses. The
    // next case then starts with no earlier connection or disconnect.
    server_.reset();
    NewSession();
  }
}

// The list of hops in each envelope stops loops: the server's pipe adds its name when sending out,
// and an envelope that already carries that name is not sent again.
TEST_F(RtcDesktopProxyServerTest, ControlTrafficIsRelayedOnceAndRightsFromTheProxyAreNotHonoured) {
  MakeServer();
  Authenticate();
  auto pipe = Connect();
  const size_t before = pipe->Messages().size();
  rtcproto::ControlEvent ready;
  ready.mutable_control_ready();
  session_->GetControl()->DispatchEvent(ready, true);
  auto messages = pipe->Messages();
  ASSERT_EQ(messages.size(), before + 1);
  // The newest hop is last, so the final entry is the one added on the way into this pipe.
  const auto& hops = messages.back().control_peer_and_event().processed_by();
  EXPECT_EQ(hops.at(hops.size() - 1), "dpcs");

  // Back from the desktop proxy with "dpcs" listed: not sent out again.
  rtcproto::DesktopProxyClientMesg back;
  *back.mutable_control_peer_and_event() = messages.back().control_peer_and_event();
  pipe->Feed(back);
  runner_.RunUntilIdle();
  EXPECT_EQ(pipe->Messages().size(), before + 1);

  // A mask change raised in the desktop proxy grants nothing.
  rtcproto::ControlEvent grant;
  // Asks for every right. The envelope is marked as having come through the desktop proxy's hub
  // and pipe, so it looks like ordinary relayed traffic.
  grant.mutable_local_access_mask_changed()->set_access_mask(0xFFFFFFFF);
  rtcproto::DesktopProxyClientMesg forged;
  *forged.mutable_control_peer_and_event() = WithHop(MakeEventEnvelope(kHubDp, grant), kPipeDpcs);
  pipe->Feed(forged);
  runner_.RunUntilIdle();
  // Still the value set by Authenticate(): rights flow towards the desktop proxy and are not taken
  // from it.
  EXPECT_EQ(session_->GetControl()->GetAccessMask().Get(), 7u);
}

// One unit carries both credentials and a ping, to show that only the credentials are removed and
// the rest of the unit is still relayed.
TEST_F(RtcDesktopProxyServerTest, TheViewersPasswordNeverReachesTheDesktopProxy) {
  MakeServer();
  Authenticate();
  auto pipe = Connect();
  const size_t before = pipe->Messages().size();
  rtcproto::ControlPeer unit;
  unit.mutable_auth()->mutable_user_pass()->set_username("bob");
  unit.mutable_auth()->mutable_user_pass()->set_password("hunter2");
  unit.mutable_ping();
  session_->GetControl()->ProcessControlPeerAndEvent(WrapViewerUnit(unit));
  runner_.RunUntilIdle();
  const auto messages = pipe->Messages();
  ASSERT_EQ(messages.size(), before + 1);
  const auto& relayed = messages.back().control_peer_and_event();
  EXPECT_TRUE(relayed.peer_in().has_ping());
  EXPECT_FALSE(relayed.peer_in().auth().has_user_pass());
  // Searches the raw bytes rather than a parsed field, so the password would be found in whichever
  // message or field it appeared.
  EXPECT_EQ(pipe->written.find("hunter2"), std::string::npos);
}

TEST_F(RtcDesktopProxyServerTest, FieldsAreHandledInTheirOrderAndBadFramesAreSkipped) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  auto pipe = Connect();
  std::vector<std::string> order;
  struct FrameListener : sigslot::has_slots<> {
    std::vector<std::string>* order;
    void On(const rtcproto::ClientCapturedSharedMemoryFrameClientMesg&) {
      order->push_back("frame");
    }
  } listener;
  listener.order = &order;
  server_->sharedMemoryFrame.connect(&listener, &FrameListener::On);

  // Garbage first: the next message is still read.
  std::string bytes;
  // A valid length prefix of 3 followed by three bytes that do not form a message. The framing
  // stays intact, so the reader knows where the next message begins.
  bytes.push_back(3);
  bytes.append("\xff\xff\xff", 3);
  rtcproto::DesktopProxyClientMesg message;
  // Set to false on purpose: the presence of the field is what switches to counted relaunches, as
  // the tick counts at the end show.
  message.mutable_launch_success()->set_launched(false);
  message.mutable_shared_memory_frame()->set_shm_path("/nowhere");
  bytes += Delimited(message);
  // Passed in directly rather than through Feed(), so that the bad frame and the good one arrive
  // in a single block.
  pipe->DataReceived(bytes.data(), bytes.size());
  runner_.RunUntilIdle();
  EXPECT_EQ(order, std::vector<std::string>{"frame"});
  EXPECT_TRUE(logs_->Contains("Unable to parse message from stream - skipping"));
  // The launch success counted, whatever its flag: after a close, 41 attempts and code 9.
  pipe->Close();
  runner_.RunUntilIdle();
  // With the relaunch made at once after the close, these 40 ticks bring the count to 41, the last
  // allowed attempt.
  Tick(40);
  EXPECT_TRUE(disconnects_->errors.empty());
  Tick(1);
  EXPECT_EQ(disconnects_->errors.size(), 1u);
}

// A block offered by the desktop proxy is accepted only if it can be mapped and is large enough;
// each kind of refusal has its own log text.
TEST_F(RtcDesktopProxyServerTest, AudioRingsFollowTheAttachRule) {
  MakeServer();
  Authenticate();
  auto pipe = Connect();
  auto track = server_->CreateAudioTrack();
  ASSERT_TRUE(track);
  EXPECT_EQ(track->id(), "desktopaudio");
  // The desktop has a single audio track: asking again returns the same one.
  EXPECT_EQ(server_->CreateAudioTrack().get(), track.get());
  EXPECT_TRUE(pipe->Messages().back().audio_capture_start());

  SharedMem tooSmall;
  // The ring's data alone takes 524288 bytes, so 524295 leaves just 7 for everything else in the
  // block. It is sealed and can be mapped, so the size is what gets it refused.
  ASSERT_TRUE(tooSmall.CreateSealed(524295));
  rtcproto::DesktopProxyClientMesg message;
  message.mutable_audio_capture()->set_shm_path(tooSmall.Path());
  pipe->Feed(message);
  runner_.RunUntilIdle();
  EXPECT_TRUE(logs_->Contains("Could not attach audio ring buffer"));

  // A path outside this account's session blocks is not mapped.
  message.mutable_audio_capture()->set_shm_path("/etc/passwd");
  pipe->Feed(message);
  runner_.RunUntilIdle();
  EXPECT_TRUE(logs_->Contains("Could not attach audio shared mem: /etc/passwd"));

  SharedMem input;
  ASSERT_TRUE(input.CreateSealed(524295));
  rtcproto::DesktopProxyClientMesg audioInput;
  audioInput.mutable_audio_input()->set_shm_path(input.Path());
  pipe->Feed(audioInput);
  runner_.RunUntilIdle();
  EXPECT_TRUE(logs_->Contains("Could not map in shared mem audio buffer"));
}

// Only whole 10 ms chunks reach the sink; a partial chunk stays in the ring until more is written.
TEST_F(RtcDesktopProxyServerTest, TheDesktopAudioRingIsDrainedInTenMillisecondChunks) {
  MakeServer();
  Authenticate();
  auto pipe = Connect();
  auto track = server_->CreateAudioTrack();
  struct Sink : webrtc::AudioTrackSinkInterface {
    void OnData(const void* data, int bits, int rate, int channels, int frames) override {
      const auto* bytes = static_cast<const uint8_t*>(data);
      // Size in bytes: 480 frames * 2 channels * 16 bits / 8 = 1920, the same as kChunk.
      chunks.emplace_back(bytes, bytes + frames * channels * bits / 8);
      EXPECT_EQ(rate, 48000);
    }
    std::vector<std::vector<uint8_t>> chunks;
  } sink;
  // Added before the ring is announced, so the first drain already has a receiver.
  track->AddSink(&sink);

  SharedMem block;
  ASSERT_TRUE(block.CreateSealed(kAudioRingBlockSize));
  auto* ring = static_cast<desktopproxy::AudioRing*>(block.Data());
  constexpr uint32_t kChunk = 480 * 2 * 2;  // 10 ms of 48 kHz 16-bit stereo
  // One and a half chunks, written across the ring's end.
  ring->readCounter = ring->writeCounter = 524288 - 100;
  // Writes 1920 + 960 = 2880 bytes starting 100 before the end: 100 bytes fill the tail and 2780
  // continue from index 0. The first chunk therefore spans the wrap and must come out in one
  // piece.
  for (uint32_t i = 0; i < kChunk + kChunk / 2; ++i)
    ring->data[(ring->writeCounter + i) % 524288] = static_cast<uint8_t>(i);
  // The counters run on without being wrapped; only the index is reduced modulo the ring size.
  // Here the write counter goes from 524188 to 527068, so write minus read is directly the number
  // of unread bytes.
  ring->writeCounter += kChunk + kChunk / 2;

  rtcproto::DesktopProxyClientMesg message;
  message.mutable_audio_capture()->set_shm_path(block.Path());
  auto* format = message.mutable_audio_capture()->mutable_format();
  format->set_sample_rate(48000);
  format->set_bits_per_sample(16);
  format->set_channels(2);
  pipe->Feed(message);
  runner_.RunUntilIdle();
  ASSERT_EQ(sink.chunks.size(), 1u);
  for (uint32_t i = 0; i < kChunk; ++i) ASSERT_EQ(sink.chunks[0][i], static_cast<uint8_t>(i));
  // The half chunk, 960 bytes, is still unread.
  EXPECT_EQ(ring->writeCounter - ring->readCounter, kChunk / 2);
  // The sink is a local object that the track refers to, so it must be removed before it goes out
  // of scope.
  track->RemoveSink(&sink);
}

// A ring in a file of the temporary folder, whose length the desktop proxy could change under
// the mapping, is refused; a sealed one is read.
TEST_F(RtcDesktopProxyServerTest, AnAudioRingWhoseLengthIsNotSealedIsRefused) {
  MakeServer();
  Authenticate();
  auto pipe = Connect();
  auto track = server_->CreateAudioTrack();
  struct Sink : webrtc::AudioTrackSinkInterface {
    void OnData(const void*, int, int, int, int) override { ++chunks; }
    int chunks = 0;
  } sink;
  track->AddSink(&sink);
  constexpr uint32_t kChunk = 480 * 2 * 2;  // 10 ms of 48 kHz 16-bit stereo
  // Moves the write counter on by one chunk without filling in samples: the test counts deliveries
  // and does not look at their content.
  auto announce = [&](const SharedMem& block) {
    static_cast<desktopproxy::AudioRing*>(block.Data())->writeCounter += kChunk;
    rtcproto::DesktopProxyClientMesg message;
    message.mutable_audio_capture()->set_shm_path(block.Path());
    auto* format = message.mutable_audio_capture()->mutable_format();
    format->set_sample_rate(48000);
    format->set_bits_per_sample(16);
    format->set_channels(2);
    pipe->Feed(message);
    runner_.RunUntilIdle();
  };

  SharedMem file;
  // Same size as the good block below, so the missing seal is the only difference that can cause
  // the refusal.
  ASSERT_TRUE(file.Create(kAudioRingBlockSize));
  announce(file);
  EXPECT_EQ(sink.chunks, 0);
  EXPECT_TRUE(logs_->Contains("Could not attach audio shared mem: " + file.Path()));

  SharedMem good;
  ASSERT_TRUE(good.CreateSealed(kAudioRingBlockSize));
  // Uses the same pipe and track as the refused block, which shows that a refusal does not stop a
  // later ring from being attached.
  announce(good);
  EXPECT_EQ(sink.chunks, 1);
  track->RemoveSink(&sink);
}

// Resources the desktop proxy published are withdrawn on its behalf when its pipe closes, so other
// parties do not keep offers nobody can serve.
TEST_F(RtcDesktopProxyServerTest, PublishedResourcesAreWithdrawnInOrderOnDisconnect) {
  MakeServer();
  Authenticate();
  server_->Start();
  runner_.RunUntilIdle();
  auto pipe = Connect();
  std::vector<rtcproto::ControlPeerAndEvent> relayed;
  SignalConnections relay;
  relay.Add(session_->GetControl()->OnControlPeerAndEvent.connect(
      [&](const rtcproto::ControlPeerAndEvent& record) { relayed.push_back(record); }));

  rtcproto::ControlPeer publish;
  auto* frames = publish.mutable_bulk_transfer()
                     ->mutable_publisher()
                     ->mutable_publish()
                     ->mutable_diagnostic_frames();
  // Published out of order on purpose; the withdrawals below are expected in order of id.
  for (const char* id : {"r3", "r1", "r2"})
    frames->add_frames()->mutable_resource()->set_resource_id(id);
  rtcproto::DesktopProxyClientMesg message;
  *message.mutable_control_peer_and_event() =
      WithHop(MakePeerOutEnvelope(kHubDp, publish), kPipeDpcs);
  pipe->Feed(message);
  rtcproto::ControlPeer withdraw;
  // The desktop proxy withdraws r2 itself, so the server must forget it and withdraw only r1 and
  // r3 at the close.
  withdraw.mutable_bulk_transfer()->mutable_publisher()->mutable_withdraw()->set_resource_id("r2");
  *message.mutable_control_peer_and_event() =
      WithHop(MakePeerOutEnvelope(kHubDp, withdraw), kPipeDpcs);
  pipe->Feed(message);
  runner_.RunUntilIdle();
  // Removes the publish and withdraw records just relayed, leaving only what the disconnect
  // produces.
  relayed.clear();

  pipe->Close();
  runner_.RunUntilIdle();
  std::vector<std::string> withdrawn;
  for (const auto& record : relayed) {
    if (!record.has_peer_out()) continue;
    const auto& w = record.peer_out().bulk_transfer().publisher().withdraw();
    EXPECT_EQ(w.reason(), "Desktop proxy disconnected");
    withdrawn.push_back(w.resource_id());
  }
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_TRUE(logs_->Contains("Withdrawing 2 bulk transfer resources from disconnected proxy"));
  // The slot refers to the local vector, while the control it is connected to outlives the test
  // body.
  relay.DisconnectAll(false);
}

// These parts are available before any desktop proxy has connected, so a session can be assembled
// first. The audio puller is shared between callers, while each video capturer is a new object.
TEST_F(RtcDesktopProxyServerTest, DesktopPartsServedInsideTheDesktopProxy) {
  MakeServer();
  EXPECT_TRUE(server_->CreateClipboardExtension());
  auto injector = server_->CreateInputInjector();
  ASSERT_TRUE(injector);
  injector->SetStylusAllowed(true);
  EXPECT_TRUE(server_->GetAudioInputPuller());
  EXPECT_EQ(server_->GetAudioInputPuller(), server_->GetAudioInputPuller());
  ASSERT_TRUE(server_->GetRemoteEncoderFactory());
  auto first = server_->CreateVideoCapturer();
  auto second = server_->CreateVideoCapturer();
  EXPECT_NE(first.get(), second.get());
}

// Encoders outlive a desktop proxy: the server side remembers what was created and initialised,
// and replays it to the next one.
TEST_F(RtcDesktopProxyServerTest, RemoteEncodersAreAnnouncedAgainToANewDesktopProxy) {
  MakeServer();
  Authenticate();
  auto pipe = Connect();
  auto encoder = server_->GetRemoteEncoderFactory()->Create("nvidia.h264");
  ASSERT_TRUE(encoder);
  ZRTC_VideoEncoderInitInfo init{};
  // Returns success although the fake desktop proxy never answers, so the call does not depend on
  // a reply.
  EXPECT_EQ(encoder->InitEncode(init), 0);
  pipe->Close();
  runner_.RunUntilIdle();
  // A new pipe starts with empty output, so whatever is read from it was sent for this connection.
  auto next = Connect();
  std::vector<int> kinds;
  for (const auto& m : next->Messages()) {
    if (!m.has_remote_encoder_client()) continue;
    const auto& c = m.remote_encoder_client();
    if (c.has_create_encoder()) {
      EXPECT_EQ(c.create_encoder().encoder_id(), "nvidia.h264");
      kinds.push_back(1);
    }
    if (c.has_init_encoder()) {
      // The init info travels as the bytes of the whole structure, hence the comparison with its
      // size.
      EXPECT_EQ(c.init_encoder().init_info().size(), sizeof(ZRTC_VideoEncoderInitInfo));
      kinds.push_back(2);
    }
  }
  // Creation must come before initialisation, and each exactly once.
  EXPECT_EQ(kinds, (std::vector<int>{1, 2}));
}

// Each desktop proxy numbers its frames from 0: after a reconnection a frame id names the new
// desktop proxy's frame, never a placeholder of the old one, and a frame of the old one let go
// late releases nothing of the new one.
TEST_F(RtcDesktopProxyServerTest, RemoteBitmapsBelongToTheirDesktopProxyConnection) {
  MakeServer();
  Authenticate();
  std::vector<BitmapBuffer> frames;
  // Keeping a copy of the buffer keeps the frame in use; the release message is expected only when
  // the last copy is dropped.
  server_->remoteBitmapFrame.connect(
      [&](const BitmapBuffer& bitmap, int64_t) { frames.push_back(bitmap); });
  // Announces a square bitmap under an id. The side length serves as a marker that tells which
  // connection a frame belongs to.
  auto announce = [&](FakePipe& pipe, int64_t id, int32_t side) {
    rtcproto::DesktopProxyClientMesg created;
    auto* bitmap = created.mutable_remote_bitmap_server()->mutable_bitmap_created();
    bitmap->set_id(id);
    bitmap->set_width(side);
    bitmap->set_height(side);
    pipe.Feed(created);
    runner_.RunUntilIdle();
  };
  auto frame = [&](FakePipe& pipe, int64_t id) {
    rtcproto::DesktopProxyClientMesg message;
    message.mutable_remote_bitmap_frame()->set_bitmap_id(id);
    pipe.Feed(message);
    runner_.RunUntilIdle();
  };
  // Collects the release messages from the pipe's whole history, so an empty list means none was
  // ever sent on that connection.
  auto releases = [&](FakePipe& pipe) {
    std::vector<int64_t> ids;
    for (const auto& m : pipe.Messages())
      if (m.has_remote_bitmap_client() && m.remote_bitmap_client().has_release_bitmap())
        ids.push_back(m.remote_bitmap_client().release_bitmap().id());
    return ids;
  };

  auto first = Connect();
  announce(*first, 0, 100);
  announce(*first, 1, 100);  // its frame message never comes
  frame(*first, 0);
  ASSERT_EQ(frames.size(), 1u);
  first->Close();
  runner_.RunUntilIdle();

  auto second = Connect();
  // Reuses ids 0 and 1 with side 200, where the first connection used 100.
  announce(*second, 0, 200);
  announce(*second, 1, 200);
  // Id 1 was announced but never used on the first connection. A placeholder left over from there
  // would show up as a 100 by 100 frame in the size check.
  frame(*second, 1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].GetStorage()->GetSize(), (Size{200, 200}));
  // This frame has id 0, which the second desktop proxy has announced too. Its release must not be
  // sent on the new pipe, where it would free a bitmap still in use.
  frames.erase(frames.begin());  // the first desktop proxy's frame, let go late
  runner_.RunUntilIdle();
  EXPECT_TRUE(releases(*second).empty());
  // Drops the second connection's own frame, which must be released there under id 1.
  frames.clear();
  runner_.RunUntilIdle();
  EXPECT_EQ(releases(*second), std::vector<int64_t>{1});
  // The slot writes to the local vector, and the server lives on until the fixture is destroyed.
  server_->remoteBitmapFrame.disconnect_all();
}

}  // namespace
}  // namespace zarn
