/*
 * Runs the desktop proxy's client inside the test process, with a fake pipe in place of the
 * socket, a test-pattern desktop in place of real capture, and simulated Windows sessions. A test
 * frames server messages and delivers them through the pipe; the client's answers are recorded as
 * writes and parsed back for the checks. The fixture's client is made, stopped and destroyed on a
 * runner thread of its own, so a test has to let that runner settle before it looks at results.
 * Log lines, the count of finishes and the desktop's record of what was built serve as further
 * evidence. The connect timeout is tested with a manual clock and runner instead, so that no real
 * time passes.
 */
#include "zarn/protocol/rtc/proxy/desktop/RtcDesktopProxy_Client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "win32/TimeSim.h"
#include "zarn/base/Base64.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/Event.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/platform/win/DebuggerWait.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/proxy/desktop/testing/TestPatternDesktop.h"

namespace zarn {
namespace {

using rtcproto::DesktopProxyClientMesg;
using rtcproto::DesktopProxyServerMesg;
using test::TestPatternDesktop;

// Upper bound for a finish set off from another thread; the wait ends as soon as the event is set,
// so only a failing test takes this long.
const TimeVal kWait = TimeVal::FromSeconds(10);

// The RTC session proxy's end as the client sees it: records every write, delivers bytes and
// closes on the test's command.
class FakePipe : public LocalPipe {
 public:
  // Switching to reading and taking the early bytes happen under one lock, so a delivery is either
  // kept in early_ or passed on directly, never lost between the two. DataReceived is raised after
  // the lock is released, because a client that answers during the call comes back through Write,
  // which takes the same non-recursive mutex.
  void StartReading() override {
    std::string early;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = true;
      early.swap(early_);
    }
    if (!early.empty()) DataReceived(early.data(), early.size());
  }
  // Keeps one entry per call and does not join them, which lets Sent check that each write is one
  // whole frame. The lock is needed because the test's thread reads the list while the client may
  // still be writing.
  void Write(const void* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(static_cast<const char*>(data), length);
  }
  // Raises the closing on the calling thread, so a test that calls it settles the runner before it
  // checks how the client reacted.
  void Close() override { Closed(); }

  // Bytes from the other end; kept until reading starts.
  void Deliver(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reading_) {
        early_ += bytes;
        return;
      }
    }
    // Outside the lock for the same reason as in StartReading: an answer written during this call
    // needs mutex_.
    DataReceived(bytes.data(), bytes.size());
  }
  // Returns a copy, so the caller can walk through it while more writes arrive.
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  bool reading_ = false;
  std::string early_;
  std::vector<std::string> writes_;
};

// Answers inside Connect itself: with a pipe the attempt succeeds at once, with a null pipe it
// fails at once. Listeners must therefore be in place before the client under test is started.
class FakeClient : public LocalClient {
 public:
  FakeClient(std::shared_ptr<FakePipe> pipe, int* attempts)
      : pipe_(std::move(pipe)), attempts_(attempts) {}
  void Connect(LocalEndpoint*) override {
    ++*attempts_;
    if (pipe_)
      Connected(pipe_);
    else
      ConnectFailed();
  }

 private:
  std::shared_ptr<FakePipe> pipe_;
  // Borrowed from the fixture, which has to outlive the client; every attempt adds one, so a retry
  // would show as 2.
  int* attempts_;
};

// A connect attempt that neither succeeds nor fails until the test answers it.
class HeldClient : public LocalClient {
 public:
  void Connect(LocalEndpoint*) override {}
};

// Hands the test the client of the attempt it makes.
class HeldEndpoint : public LocalEndpoint {
 public:
  explicit HeldEndpoint(HeldClient** held) : held_(held) {}
  std::unique_ptr<LocalClient> CreateClient(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    // The raw pointer is noted before ownership goes to the caller, so the test may use it only
    // while the client under test still holds the object.
    auto client = std::make_unique<HeldClient>();
    *held_ = client.get();
    return client;
  }
  // Only the connecting side is exercised here, so there is no server to hand out.
  std::unique_ptr<LocalServer> CreateServer(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    return nullptr;
  }

 private:
  HeldClient** held_;
};

// Each client it makes shares the same pipe and the same counter, so attempts add up even when a
// new client is made for each of them.
class FakeEndpoint : public LocalEndpoint {
 public:
  FakeEndpoint(std::shared_ptr<FakePipe> pipe, int* attempts)
      : pipe_(std::move(pipe)), attempts_(attempts) {}
  std::unique_ptr<LocalClient> CreateClient(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    return std::make_unique<FakeClient>(pipe_, attempts_);
  }
  std::unique_ptr<LocalServer> CreateServer(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    return nullptr;
  }

 private:
  std::shared_ptr<FakePipe> pipe_;
  int* attempts_;
};

// The bytes as they cross the pipe: a variable-length size, then the body. A body of up to 127
// bytes has a one-byte prefix, one of 300 bytes a two-byte prefix; the split-read test depends on
// that.
std::string Framed(const google::protobuf::MessageLite& message) {
  GrowableMemoryStream stream;
  WriteDelimitedMessage(stream, message);
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Length());
}

// Copies the key's whole entry and replaces just the value, so the name under which the client
// looks it up stays right. The overload below does the same for text.
ConfigEntry Setting(const ConfigEntry& key, int64_t value) {
  ConfigEntry entry = key;
  entry.intValue = value;
  return entry;
}

ConfigEntry Setting(const ConfigEntry& key, std::string value) {
  ConfigEntry entry = key;
  entry.stringValue = std::move(value);
  return entry;
}

// The defaults describe an unlocked session with video, input, audio and shared memory on, so a
// test sets only the fields it is about.
struct InitOptions {
  bool video = true;
  bool input = true;
  bool audioInput = true;
  bool physicalScreen = true;
  bool lockScreenOnly = false;
  bool lockWorkstation = false;
  // Empty leaves the field out of the message, which is not the same as false: SessionChecks
  // expects the checks to run when the field is present with false, and not when it is absent.
  std::optional<bool> checkQuit = true;
  bool sharedMemory = true;
  bool withConfig = true;
  std::vector<ConfigEntry> settings;
};

DesktopProxyServerMesg Init(const InitOptions& options) {
  DesktopProxyServerMesg message;
  auto* init = message.mutable_init();
  // The pair is looked for later in the fields of the client's log lines, to show that the init's
  // logging fields are taken over.
  auto* field = init->add_logging_fields();
  field->set_key("connection");
  field->set_value("c-42");
  init->set_clipboard(true);
  init->set_video(options.video);
  init->set_input(options.input);
  init->set_set_display(true);
  init->set_audio_input(options.audioInput);
  init->set_virtual_displays(false);
  init->set_physical_screen_control(options.physicalScreen);
  // Comes back in the audio tests as the capture's maxChannels and the playback's channel limit.
  init->set_max_audio_channels(2);
  init->set_lock_workstation(options.lockWorkstation);
  init->set_lock_screen_only(options.lockScreenOnly);
  if (options.checkQuit) init->set_check_quit(*options.checkQuit);
  init->set_shared_memory_capture(options.sharedMemory);
  if (options.withConfig) {
    test::InMemoryConnectConfig config;
    config.Store(Setting(keys::ComputerName(), std::string("desk-7")));
    for (const auto& entry : options.settings) config.Store(entry);
    init->set_config(*SerializeConfigForProxy(config));
  }
  return message;
}

class RtcDesktopProxyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Session 1 is the one SetSessionLocked and EmitSessionChange act on, so the three ids have to
    // agree.
    win32::sim::JoinOnlySession(1, "User");
    // Simulated sleeps return at once, so code that polls with pauses does not slow the tests.
    win32::sim::SetSleepHook([](win32::DWORD) {});
    // Opens the client's log component down to Trace so that the lines the tests look for are not
    // held back. The logger is one per process, which is why TearDown clears the rules again.
    Logger::Instance()->ApplyRegexRules({{std::regex(".*dp_client"), Logger::Trace}});
  }

  void TearDown() override {
    // Also covers a test that left early through a failed ASSERT: the client still ends on the
    // runner it was made on, before the members are destroyed.
    if (client_) runner_->RunSync([this] { client_.reset(); });
    Logger::Instance()->ApplyRegexRules({});
  }

  // Makes the client on its runner and starts it against the fake pipe (none: connect fails).
  void StartClient(std::shared_ptr<FakePipe> pipe) {
    // Order matters inside this block. The endpoint factory must be replaced before Start, or the
    // client would not use the fake, and Finished must be connected before Start, because
    // FakeClient can fail the attempt immediately. The call returns after settling, so an instant
    // failure is already counted.
    runner_->RunSync([&] {
      client_ = std::make_unique<RtcDesktopProxy_Client>(log_, desktop_, runner_.get());
      client_->SetEndpointFactoryForTesting([this, pipe](const std::string&) {
        return std::make_unique<FakeEndpoint>(pipe, &attempts_);
      });
      finishedConnection_ = client_->Finished.connect([this] {
        // The event is set last, so a thread that waited for it sees the flag and the count of
        // that finish.
        finishedOnRunner_ = runner_->IsCurrent();
        ++finished_;
        finishedEvent_.Set();
      });
      client_->Start("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    });
    Settle();
  }

  void Connect() {
    pipe_ = std::make_shared<FakePipe>();
    StartClient(pipe_);
  }

  // Lets the tasks posted to the runner so far (and those they post) run.
  void Settle() {
    // Each round waits until the runner has worked through what was queued before it. Work posted
    // by those tasks lands behind the round and is covered by the next one, so four rounds cover
    // the tasks already queued and three generations of follow-ups. A longer chain would need more
    // rounds.
    for (int i = 0; i < 4; ++i) runner_->RunSync([] {});
  }

  void Deliver(const std::string& bytes) {
    pipe_->Deliver(bytes);
    Settle();
  }
  void Deliver(const DesktopProxyServerMesg& message) { Deliver(Framed(message)); }

  // Every message the client wrote, each write checked to be exactly one whole frame.
  std::vector<DesktopProxyClientMesg> Sent() {
    // Parses all writes from the beginning on each call, so results add up over the life of the
    // current pipe. Connect makes a new pipe, which starts the list again for the next client.
    std::vector<DesktopProxyClientMesg> messages;
    for (const std::string& write : pipe_->Writes()) {
      StaticMemoryStream stream(write.data(), write.size());
      DesktopProxyClientMesg message;
      EXPECT_TRUE(ReadDelimitedMessage(*log_, stream, message));
      EXPECT_EQ(stream.Available(), 0u) << "one message per write";
      messages.push_back(message);
    }
    return messages;
  }

  // Takes the generated presence accessor, for instance
  // &DesktopProxyClientMesg::has_launch_success, and counts the messages sent so far for which it
  // is true.
  size_t Count(bool (DesktopProxyClientMesg::*has)() const) {
    size_t count = 0;
    for (const auto& message : Sent()) count += (message.*has)() ? 1 : 0;
    return count;
  }

  // Edits a copy of the session table and puts it back whole, moving the lock flag and the input
  // desktop together so that the two never disagree. It sends no notification: LockScreenOnly
  // relies on this to tell a stop found through a frame from one found through an event.
  void SetSessionLocked(bool locked) {
    auto sessions = win32::sim::Sessions();
    for (auto& session : sessions) {
      if (session.id != 1) continue;
      session.locked = locked;
      session.inputDesktop = locked ? "Winlogon" : "Default";
    }
    win32::sim::SetSessions(sessions);
  }

  void EmitSessionChange(win32::DWORD change) {
    win32::sim::EmitSessionChange(1, change);
    Settle();
  }

  // Declared first and so destroyed last: the runner's thread is gone before the simulated system
  // it may be using.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("dproxy", {});
  std::unique_ptr<ThreadRunnerStdThread> runner_ =
      ThreadRunnerStdThread::Create("dp-test", ThreadPriority::Normal);
  // Shared by every client a test makes one after the other, so what it recorded for an earlier
  // client stays until the test resets the field or replaces the desktop.
  std::shared_ptr<TestPatternDesktop> desktop_ = std::make_shared<TestPatternDesktop>();
  std::shared_ptr<FakePipe> pipe_;
  std::unique_ptr<RtcDesktopProxy_Client> client_;
  signals::connection finishedConnection_;
  // Atomic because Finished may be raised on the runner while the test's thread reads the count.
  std::atomic<int> finished_{0};
  std::atomic<bool> finishedOnRunner_{false};
  Event finishedEvent_;
  int attempts_ = 0;
};

TEST_F(RtcDesktopProxyClientTest, WaitsForADebuggerOncePerProcessWhenItsComponentAsks) {
  win32::sim::SetDebuggerAttached(true);  // found at the first look: nothing sleeps
  const auto waits = [this] {
    const auto messages = capture_->Messages();
    return std::count(messages.begin(), messages.end(), "Waiting to debug...");
  };
  // The gate at INFO, as by default: no wait.
  ForgetDebuggerWaitsForTesting();
  Connect();
  runner_->RunSync([this] { client_.reset(); });
  EXPECT_EQ(waits(), 0);

  // Forgets the wait as if the process were new. The last Connect below is made without this call,
  // so the count has to stay at 1 although the component is still open.
  ForgetDebuggerWaitsForTesting();
  Logger::Instance()->ApplyRegexRules(
      {{std::regex(".*dp_client"), Logger::Trace},
       {std::regex("rtc\\.dp\\.client\\.wait-for-debug"), Logger::Trace}});
  Connect();
  EXPECT_EQ(waits(), 1);
  EXPECT_TRUE(capture_->Contains("Found debugger"));
  runner_->RunSync([this] { client_.reset(); });
  Connect();  // once per process
  EXPECT_EQ(waits(), 1);
}

TEST_F(RtcDesktopProxyClientTest, ConnectErrorStopsOnceWithoutRetry) {
  // The null pipe makes FakeClient report failure from Connect. One finish and one attempt
  // together show that the client gives up rather than trying again.
  StartClient(nullptr);
  EXPECT_TRUE(capture_->Contains("Local socket connect error - shutting down"));
  EXPECT_EQ(finished_.load(), 1);
  EXPECT_TRUE(finishedOnRunner_.load());
  EXPECT_EQ(attempts_, 1);
}

// A desktop proxy whose connect hangs (its server went away while the attempt was queued) gives
// up after the connect timeout and finishes; one that got its connection in time stays.
TEST_F(RtcDesktopProxyClientTest, AConnectThatNeverAnswersStopsTheClientAtItsTimeout) {
  // The answered case has to go first: captured lines are not cleared between the rounds, and the
  // timeout line of the other case would break its check that no such line exists.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "connected in time" : "no answer");
    test::ManualClock clock;
    // No thread is involved: tasks and timers run on the test's thread as the clock is advanced,
    // so the finish can be placed to the millisecond.
    test::ManualRunner runner(clock);
    const uint64_t timeoutMs = RtcDesktopProxy_Client::kConnectTimeout.ToMilliseconds();
    HeldClient* held = nullptr;
    auto pipe = std::make_shared<FakePipe>();
    int finished = 0;
    {
      RtcDesktopProxy_Client client(log_, desktop_, &runner);
      client.SetEndpointFactoryForTesting(
          [&held](const std::string&) { return std::make_unique<HeldEndpoint>(&held); });
      // `finished` outlives the client, whose end finishes it once more.
      const signals::connection counted = client.Finished.connect([&finished] { ++finished; });
      client.Start("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
      ASSERT_NE(held, nullptr);
      if (answered) {
        // One second before the deadline, which presumes a timeout of at least a second, as the
        // subtraction is unsigned.
        runner.AdvanceMs(timeoutMs - 1000);
        held->Connected(pipe);
      }
      // Without an answer this stops 1 ms short of the deadline, so nothing may have finished yet.
      // With an answer the two steps add up: a timeout of 10000 ms, for example, would give 9000 +
      // 9999 = 18999 ms, well past the deadline, and the connected client must still be there.
      runner.AdvanceMs(timeoutMs - 1);
      EXPECT_EQ(finished, 0);
      runner.Advance(TimeVal::FromSeconds(60));
      EXPECT_EQ(finished, answered ? 0 : 1);
      EXPECT_EQ(capture_->Contains("Local socket connect timeout - shutting down"), !answered);
    }
    // Runs whatever the client left queued when it was destroyed, while the runner and its clock
    // still exist.
    runner.RunUntilIdle();
  }
}

// The conversation: the mask event arrives ahead of the init and before the client read
// anything; the client answers the init with ClientLaunchSuccess, then asks for the control
// state through the relay; the pipe's closing finishes the client once.
TEST_F(RtcDesktopProxyClientTest, InitIsAnsweredWithLaunchSuccessThenControlGetState) {
  pipe_ = std::make_shared<FakePipe>();
  rtcproto::ControlEvent maskEvent;
  maskEvent.mutable_local_access_mask_changed()->set_access_mask(7);
  DesktopProxyServerMesg mask;
  *mask.mutable_control_peer_and_event() =
      WithHop(MakeEventEnvelope(kHubRtc, maskEvent), kPipeDpcs);
  // The pipe is not being read yet, so both frames are kept and reach the client as a single
  // arrival once it starts reading.
  pipe_->Deliver(Framed(mask) + Framed(Init({})));
  StartClient(pipe_);

  const auto sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0].has_launch_success());
  EXPECT_FALSE(sent[0].launch_success().has_launched());
  const auto& last = sent.back();
  ASSERT_TRUE(last.has_control_peer_and_event());
  EXPECT_TRUE(last.control_peer_and_event().event().has_control_get_state());
  EXPECT_EQ(std::vector<std::string>(last.control_peer_and_event().processed_by().begin(),
                                     last.control_peer_and_event().processed_by().end()),
            (std::vector<std::string>{"dp", "dpcs"}));
  // The mask came before the init, so it must have been kept rather than dropped for lack of a
  // desktop.
  EXPECT_EQ(client_->GetControl()->GetAccessMask().Get(), 7u);
  EXPECT_TRUE(capture_->Contains(
      " Init: clip:true, input:true, video:true, setdisp:true, audioin:true, vdisp:false "
      "phsysc:true maxaudiochans:2 shmcap:true"));
  // The init's log fields reach the client's lines.
  bool tagged = false;
  for (const auto& line : capture_->Lines())
    if (line.message.starts_with(" Init: "))
      for (const auto& value : line.fieldValues) tagged |= value == "c-42";
  EXPECT_TRUE(tagged);

  pipe_->Close();
  Settle();
  EXPECT_TRUE(capture_->Contains("Disconnected from server. Signaling finish"));
  // The closed pipe has already finished the client. Stopping it again must neither raise Finished
  // a second time nor restore the screen twice.
  runner_->RunSync([this] { client_->Stop(); });
  EXPECT_EQ(finished_.load(), 1);
  ASSERT_TRUE(desktop_->screenControl);
  EXPECT_EQ(desktop_->screenControl->restores, 1);
}

TEST_F(RtcDesktopProxyClientTest, InitWithoutUsableConfigStops) {
  for (const bool truncated : {false, true}) {
    SCOPED_TRACE(truncated);
    Connect();
    InitOptions options;
    // The first round sends no config at all; the second sends one and then cuts off its last
    // byte, so that it is present but cannot be read. Both must stop before anything of the
    // desktop is built.
    options.withConfig = truncated;
    auto init = Init(options);
    if (truncated) init.mutable_init()->mutable_config()->pop_back();
    Deliver(init);
    EXPECT_TRUE(capture_->Contains("Unable to get config"));
    EXPECT_EQ(finished_.load(), 1);
    EXPECT_EQ(Count(&DesktopProxyClientMesg::has_launch_success), 0u);
    EXPECT_EQ(desktop_->capturer, nullptr);
    runner_->RunSync([this] { client_.reset(); });
    // Cleared after the client is gone, since destroying it can raise Finished as well.
    finished_ = 0;
    capture_->Clear();
  }
}

// Reads: a message split over two arrivals (inside its prefix or its body) is handled once
// complete; merged messages are all handled; a body that does not parse is skipped and the one
// behind it in the same arrival is handled in that pass.
TEST_F(RtcDesktopProxyClientTest, SplitMergedAndBrokenReads) {
  // No init is sent here. An event without this hub's mark is forwarded back over the pipe, so the
  // number of records written tells how many messages were handled.
  rtcproto::ControlEvent event;
  event.mutable_session_properties_changed();
  DesktopProxyServerMesg relay;
  *relay.mutable_control_peer_and_event() = MakeEventEnvelope(kHubRtc, event);
  const std::string one = Framed(relay);
  // A 300-byte body, so that its prefix takes two bytes.
  DesktopProxyServerMesg big;
  rtcproto::ControlEvent bigEvent;
  bigEvent.mutable_session_properties_changed();
  *big.mutable_control_peer_and_event() = MakeEventEnvelope(std::string(300, 'h'), bigEvent);
  const std::string two = Framed(big);
  // A first byte above 0x7F says that the prefix goes on, which makes a cut after one byte fall
  // inside it.
  ASSERT_GT(static_cast<uint8_t>(two[0]), 0x7F);
  // The length, 3, is true and only the body is unreadable, so the reader can still find where the
  // next message begins.
  const std::string broken = std::string("\x03\xFF\xFF\xFF", 4);

  struct Case {
    const char* name;
    std::vector<std::string> arrivals;
    size_t relayed;  // records forwarded back over the pipe, one per handled message
    bool parseError;
  };
  const Case cases[] = {
      {"merged", {one + two}, 2, false},
      {"split in the prefix", {two.substr(0, 1), two.substr(1)}, 1, false},
      {"split in the body", {one.substr(0, 3), one.substr(3)}, 1, false},
      {"broken then valid", {broken + one}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    int count = 0;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      Deliver(c.arrivals[i]);
      // Checked after each arrival but the last: a partial message must not cause any answer.
      if (i + 1 < c.arrivals.size()) {
        EXPECT_EQ(Count(&DesktopProxyClientMesg::has_control_peer_and_event), 0u);
      }
    }
    count = int(Count(&DesktopProxyClientMesg::has_control_peer_and_event));
    EXPECT_EQ(size_t(count), c.relayed);
    EXPECT_EQ(capture_->Contains("Unable to parse message from stream - skipping"), c.parseError);
    runner_->RunSync([this] { client_.reset(); });
    capture_->Clear();
  }
}

TEST_F(RtcDesktopProxyClientTest, ControlRecordsCrossThePipeOnce) {
  Connect();
  rtcproto::ControlEvent event;
  event.mutable_session_properties_changed();
  DesktopProxyServerMesg seen;
  *seen.mutable_control_peer_and_event() =
      WithHop(WithHop(MakeEventEnvelope(kHubRtc, event), kPipeDpcs), kHubDp);
  Deliver(seen);  // already handled here: dropped
  runner_->RunSync([this] {
    // The opposite direction: this record already bears the pipe's hop, so signalling it locally
    // must not write it back to where it came from. Without this rule the two ends would pass a
    // record to and fro.
    auto record = WithHop(MakeEventEnvelope("rss", rtcproto::ControlEvent()), kPipeDpcs);
    client_->GetControl()->SignalControlPeerAndEvent(client_->GetControl().get(), record);
  });
  EXPECT_EQ(Count(&DesktopProxyClientMesg::has_control_peer_and_event), 0u);
}

TEST_F(RtcDesktopProxyClientTest, LockScreenOnly) {
  // Not locked at init: no desktop.
  Connect();
  InitOptions options;
  options.lockScreenOnly = true;
  Deliver(Init(options));
  EXPECT_TRUE(capture_->Contains("Lock screen not being shown, shutting down"));
  EXPECT_EQ(Count(&DesktopProxyClientMesg::has_launch_success), 0u);
  EXPECT_EQ(finished_.load(), 1);
  runner_->RunSync([this] { client_.reset(); });
  finished_ = 0;
  finishedEvent_.Reset();  // the first phase finished at once

  // Locked: the desktop is built; the first frame after the unlock stops the client, on its
  // runner rather than on the capture thread.
  SetSessionLocked(true);
  Connect();
  Deliver(Init(options));
  EXPECT_EQ(Count(&DesktopProxyClientMesg::has_launch_success), 1u);
  ASSERT_NE(desktop_->capturer, nullptr);
  // A frame while the session is still locked must not stop the client; the finish count of 1
  // further down would not tell the two frames apart, but the stop is expected from the second.
  desktop_->capturer->EmitFrame(32, 16, 1);
  // Changes the state without a notification, so only the next frame can bring the unlock to
  // light.
  SetSessionLocked(false);
  std::thread capture([this] { desktop_->capturer->EmitFrame(32, 16, 2); });
  capture.join();
  ASSERT_TRUE(finishedEvent_.Wait(kWait, false));
  EXPECT_TRUE(finishedOnRunner_.load());
  EXPECT_EQ(finished_.load(), 1);
  runner_->RunSync([this] { client_.reset(); });
  finished_ = 0;

  // Locked at init, unlocked later: the notification stops it.
  SetSessionLocked(true);
  Connect();
  Deliver(Init(options));
  SetSessionLocked(false);
  // Here no frame is sent, so the stop can only come from the session notification.
  EmitSessionChange(win32::WTS_SESSION_UNLOCK);
  EXPECT_TRUE(capture_->Contains("Current session is unlocked - stopping"));
  EXPECT_EQ(finished_.load(), 1);
}

TEST_F(RtcDesktopProxyClientTest, LockWorkstationFirst) {
  for (const int showsOnCall : {1, 0}) {
    SCOPED_TRACE(showsOnCall);
    // Each round starts unlocked, whatever the round before did to the session.
    SetSessionLocked(false);
    // With 1 the simulated lock screen appears on the first call and the launch goes ahead; with 0
    // it does not appear, and the client must report the failure instead of launching.
    win32::sim::SetLockBehaviour({showsOnCall});
    Connect();
    InitOptions options;
    options.lockWorkstation = true;
    Deliver(Init(options));
    EXPECT_EQ(Count(&DesktopProxyClientMesg::has_launch_success), showsOnCall ? 1u : 0u);
    EXPECT_EQ(capture_->Contains("Unable to lock workstation"), showsOnCall == 0);
    runner_->RunSync([this] { client_.reset(); });
    capture_->Clear();
  }
}

TEST_F(RtcDesktopProxyClientTest, SessionChecks) {
  // Field 23 absent: no notifications, so no check.
  Connect();
  InitOptions options;
  options.checkQuit.reset();
  Deliver(Init(options));
  EXPECT_TRUE(win32::sim::Calls("WTSRegisterSessionNotification").empty());
  runner_->RunSync([this] { client_.reset(); });

  struct Case {
    const char* name;
    std::function<void(win32::sim::Session&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"inactive", [](win32::sim::Session& s) { s.state = win32::WTSDisconnected; },
       "Current session is not longer active - stopping"},
      {"another user",
       [](win32::sim::Session& s) {
         s.user = "Other";
         s.sid = "S-1-5-21-1-2-3-1999";
       },
       "Current session's user changed - stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the active session of the original user, which the previous case had changed.
    win32::sim::JoinOnlySession(1, "User");
    finished_ = 0;
    Connect();
    options.checkQuit = false;  // present: the checks run whatever its value
    Deliver(Init(options));
    // A notification with nothing changed in the session: the checks run and find no reason to
    // stop, so it is the state that decides and not the event alone.
    EmitSessionChange(win32::WTS_SESSION_LOCK);
    EXPECT_EQ(finished_.load(), 0);
    auto sessions = win32::sim::Sessions();
    for (auto& s : sessions)
      if (s.id == 1) c.change(s);
    // The new state goes in first and is announced afterwards, because the client looks at the
    // session when the notification arrives.
    win32::sim::SetSessions(sessions);
    EmitSessionChange(win32::WTS_SESSION_LOGON);
    EXPECT_TRUE(capture_->Contains(c.line));
    EXPECT_EQ(finished_.load(), 1);
    runner_->RunSync([this] { client_.reset(); });
  }
}

TEST_F(RtcDesktopProxyClientTest, InitialPixelFormatSetting) {
  // Pairs of the setting and the expected format. The setting is a choice and not the format's own
  // number: 3 gives 20 and 4 gives 18, while 0, 6 and -1 leave the initial format empty.
  const std::pair<int64_t, std::optional<int32_t>> cases[] = {
      {0, std::nullopt}, {6, std::nullopt}, {-1, std::nullopt}, {3, 20}, {4, 18}};
  for (const auto& [setting, format] : cases) {
    SCOPED_TRACE(setting);
    Connect();
    InitOptions options;
    options.settings = {Setting(keys::RtcInitialVideoPixelFormat(), setting)};
    Deliver(Init(options));
    ASSERT_NE(desktop_->controller, nullptr);
    const auto& initial = desktop_->controller->settings->initialEncodingFormat;
    EXPECT_EQ(initial ? std::optional<int32_t>(static_cast<int32_t>(*initial)) : std::nullopt,
              format);
    EXPECT_EQ(desktop_->capturer->settings, desktop_->controller->settings);
    runner_->RunSync([this] { client_.reset(); });
  }
}

TEST_F(RtcDesktopProxyClientTest, PrivacyModePolicy) {
  struct Case {
    int64_t policy;
    bool built;
    bool enforced;
  };
  // Policy 0 builds the screen control without enforcing it, 1 builds and enforces it, and 2
  // builds none and logs that instead.
  for (const Case& c : {Case{0, true, false}, Case{1, true, true}, Case{2, false, false}}) {
    SCOPED_TRACE(c.policy);
    // The desktop is shared by the rounds, so without this the control built for policy 1 would
    // still be seen in the round for policy 2.
    desktop_->screenControl = nullptr;
    Connect();
    InitOptions options;
    options.settings = {Setting(keys::RtcPrivacyModePolicy(), c.policy)};
    Deliver(Init(options));
    ASSERT_EQ(desktop_->screenControl != nullptr, c.built);
    if (c.built) {
      EXPECT_EQ(desktop_->screenControl->enforced, c.enforced);
    }
    EXPECT_EQ(capture_->Contains("Privacy mode is always disabled"), !c.built);
    runner_->RunSync([this] { client_.reset(); });
    capture_->Clear();
  }
}

TEST_F(RtcDesktopProxyClientTest, WithoutVideoThereIsNoCapturer) {
  Connect();
  InitOptions options;
  options.video = false;
  DesktopProxyServerMesg message = Init(options);
  message.mutable_video_capture()->set_start(true);  // handled before the init
  Deliver(message);
  EXPECT_TRUE(capture_->Contains("Unexpected video message"));
  // Drops the first warning, so that the next check can only be met by the start that comes after
  // the init.
  capture_->Clear();
  DesktopProxyServerMesg start;
  start.mutable_video_capture()->set_start(true);
  Deliver(start);
  EXPECT_TRUE(capture_->Contains("Unexpected video message"));
  EXPECT_EQ(desktop_->capturer, nullptr);
  // Turning video off removes the capturer but not the control of the physical screen.
  EXPECT_NE(desktop_->screenControl, nullptr);
}

// The desktop's own encoder server answers the RTC session proxy's encoder calls: an encoder
// this desktop cannot make comes back as an error for its creation and for its frame, so that
// the session proxy's router moves on.
TEST_F(RtcDesktopProxyClientTest, EncoderCallsReachTheDesktopsEncoderServer) {
  Connect();
  Deliver(Init(InitOptions{}));
  DesktopProxyServerMesg calls;
  auto* encoder = calls.mutable_remote_encoder_client();
  encoder->mutable_create_encoder()->set_encid(0);
  encoder->mutable_create_encoder()->set_encoder_id("none.1");
  encoder->mutable_encode_frame()->set_encid(0);
  encoder->mutable_encode_frame()->set_bitmap_id(0);
  // The info travels as the raw bytes of the struct, so the string is given exactly that length.
  encoder->mutable_encode_frame()->set_encode_info(std::string(sizeof(ZRTC_EncodeInfo), '\0'));
  Deliver(calls);
  EXPECT_TRUE(capture_->Contains("Failed to create encoder: none.1"));
  std::vector<int32_t> errors;
  for (const auto& message : Sent()) {
    if (!message.has_remote_encoder_server()) continue;
    const auto& result = message.remote_encoder_server();
    ASSERT_TRUE(result.has_on_encoder_error());
    EXPECT_EQ(result.on_encoder_error().encid(), 0);
    errors.push_back(result.on_encoder_error().error_code());
  }
  // One error answers the creation and one the frame, which names encoder 0 although it was never
  // made. Both must carry the same code.
  EXPECT_EQ(errors, (std::vector<int32_t>{4, 4}));
  runner_->RunSync([this] { client_.reset(); });
}

// The frames go by the chosen transport only, never carrying pixels: with shared memory each
// message names the compositor's block, which holds the frame its record describes.
TEST_F(RtcDesktopProxyClientTest, FramesTravelByTheChosenTransport) {
  for (const bool sharedMemory : {true, false}) {
    SCOPED_TRACE(sharedMemory);
    // A new desktop for each transport, so that the capturer seen below belongs to this round's
    // client.
    desktop_ = std::make_shared<TestPatternDesktop>();
    Connect();
    InitOptions options;
    options.sharedMemory = sharedMemory;
    Deliver(Init(options));
    DesktopProxyServerMesg start;
    start.mutable_video_capture()->set_start(true);
    Deliver(start);
    ASSERT_TRUE(desktop_->capturer->started.load());

    std::thread capture([this] {
      desktop_->capturer->EmitFrame(1920, 1080, 100);
      desktop_->capturer->EmitFrame(1920, 1080, 200);
    });
    capture.join();
    const size_t wanted = 2;
    // Shared-memory messages may still be on their way after the capture thread has ended, so the
    // runner gets up to 200 more turns. The bitmap transport leaves at the first pass, as both its
    // messages are expected to be written by then.
    for (int i = 0; i < 200; ++i) {
      if (Count(sharedMemory ? &DesktopProxyClientMesg::has_shared_memory_frame
                             : &DesktopProxyClientMesg::has_remote_bitmap_frame) >= wanted ||
          !sharedMemory)
        break;
      std::this_thread::yield();
      Settle();
    }

    std::set<std::string> paths;
    size_t frames = 0;
    // One byte per pixel of a 1920 by 1080 picture would already be 2073600 bytes, so a limit of
    // 512 proves that no write carries the picture.
    for (const std::string& write : pipe_->Writes()) EXPECT_LE(write.size(), 512u);
    for (const auto& message : Sent()) {
      EXPECT_FALSE(sharedMemory ? message.has_remote_bitmap_frame()
                                : message.has_shared_memory_frame());
      if (message.has_shared_memory_frame()) {
        ++frames;
        const auto& frame = message.shared_memory_frame();
        paths.insert(frame.shm_path());
        SharedMem block;
        ASSERT_TRUE(block.AttachSessionBlock(frame.shm_path()));
        const FrameCheck check = CheckSharedMemoryFrame(frame.layout(), block.Size());
        EXPECT_TRUE(check.accepted);
        const auto record = DecodeFrameRecord(frame.layout());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->width, 1920u);
        const uint8_t* y = static_cast<const uint8_t*>(block.Data()) + record->planeOffset[0];
        // Row 5, column 9 of the test pattern: 9 * 7 + 5 * 3 = 63 + 15 = 78. Going through the
        // record's offset and stride checks these as well as the pixel.
        EXPECT_EQ(y[record->planeStride[0] * 5 + 9], uint8_t((9 * 7 + 5 * 3) & 0xFF));
      }
      if (message.has_remote_bitmap_frame()) {
        ++frames;
        // The capturer was given times 100 and 200, so the first message must say 100 and the
        // second 200, which also proves their order.
        EXPECT_EQ(message.remote_bitmap_frame().capture_time(), int64_t(frames * 100));
      }
    }
    // One frame is enough with shared memory, where a newer picture may take the place of an
    // unsent one; each bitmap has its own id, so both must arrive.
    EXPECT_GE(frames, sharedMemory ? 1u : 2u);
    if (sharedMemory) {
      EXPECT_EQ(paths.size(), 1u);
    } else {
      EXPECT_EQ(Count(&DesktopProxyClientMesg::has_remote_bitmap_server), 2u);
      // The client's own server, which its encoder server reads, keeps both frames (ids from
      // 0) until the RTC session proxy releases one through field 6.
      std::shared_ptr<RemoteBitmapServer> bitmaps;
      runner_->RunSync([&] { bitmaps = client_->GetRemoteBitmapServer(); });
      ASSERT_NE(bitmaps, nullptr);
      EXPECT_TRUE(bitmaps->GetBitmap(0));
      EXPECT_TRUE(bitmaps->GetBitmap(1));
      DesktopProxyServerMesg release;
      release.mutable_remote_bitmap_client()->mutable_release_bitmap()->set_id(1);
      Deliver(release);
      EXPECT_FALSE(bitmaps->GetBitmap(1));
      EXPECT_TRUE(bitmaps->GetBitmap(0));
    }
    runner_->RunSync([this] { client_.reset(); });
  }
}

TEST_F(RtcDesktopProxyClientTest, WatermarkGetsTheDeviceIdFromTheRedactedTokens) {
  desktop_->makeWatermark = true;
  connect::ConnectDeviceConfig_WatermarkConfig watermark;
  watermark.set_enabled(true);
  // The setting holds the message with its length prefix, in Base64, so the bytes are framed
  // before they are encoded.
  const std::string framed = Framed(watermark);
  const std::string tokens =
      "[{\"email\":\"\",\"token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZXYtMSJ9.c2ln\"}]";
  // The default empty setting is no fault; only a setting that does not read is an error.
  const struct {
    std::optional<std::string> setting;
    bool applied;
    bool error;
  } cases[] = {
      {Base64Encode(framed), true, false},
      {std::nullopt, false, false},
      {std::string("not base64 !!"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    capture_->Clear();
    Connect();
    InitOptions options;
    options.settings = {Setting(keys::ServerAuthTokensEncoded(), tokens)};
    if (c.setting) options.settings.push_back(Setting(keys::WatermarkConfig(), *c.setting));
    Deliver(Init(options));
    // The name and the device id are expected in all three cases, so they must reach the watermark
    // even when its own setting is missing or unreadable.
    EXPECT_EQ(desktop_->watermarkComputerName, "desk-7");
    EXPECT_EQ(desktop_->watermarkDeviceId, "dev-1");
    EXPECT_EQ(desktop_->watermarkApplied, c.applied);
    bool errorLine = false;
    for (const auto& line : capture_->Lines())
      errorLine |= line.level >= Logger::Error && line.message == "Could not parse wmc";
    EXPECT_EQ(errorLine, c.error);
    // Looks at every level, so an unset watermark may not leave this line even as a mere note.
    EXPECT_EQ(capture_->Contains("Could not parse wmc"), c.error);
    runner_->RunSync([this] { client_.reset(); });
  }
}

// ---- Audio ----

TEST_F(RtcDesktopProxyClientTest, AudioCaptureReusesItsBlockAndCapture) {
  Connect();
  Deliver(Init({}));
  DesktopProxyServerMesg on;
  on.set_audio_capture_start(true);
  DesktopProxyServerMesg off;
  off.set_audio_capture_start(false);
  Deliver(off);  // before any start: nothing
  EXPECT_EQ(desktop_->audioCaptures, 0);
  Deliver(on);
  Deliver(on);
  Deliver(off);
  Deliver(on);
  // The messages were off, on, on, off, on. The three starts all reach the one capture object, and
  // only the second off counts as a stop, since the first came before there was anything to stop.
  EXPECT_EQ(desktop_->audioCaptures, 1);
  ASSERT_NE(desktop_->audioCapture, nullptr);
  EXPECT_EQ(desktop_->audioCapture->starts, 3);
  EXPECT_EQ(desktop_->audioCapture->stops, 1);
  EXPECT_EQ(desktop_->lastCaptureOptions.maxChannels, 2u);
  ASSERT_TRUE(desktop_->audioCapture->ring && *desktop_->audioCapture->ring);

  std::thread audio([this] {
    desktop_->audioCapture->AudioCaptured(PCMAudioFormat{48000, 16, 2});
  });
  audio.join();
  const auto sent = Sent();
  // Read straight after the join, without settling: the report is expected to be written by the
  // time the audio callback has returned.
  ASSERT_TRUE(sent.back().has_audio_capture());
  const auto& report = sent.back().audio_capture();
  EXPECT_EQ(report.format().sample_rate(), 48000u);
  EXPECT_EQ(report.format().bits_per_sample(), 16u);
  EXPECT_EQ(report.format().channels(), 2u);
  SharedMem block;
  ASSERT_TRUE(block.AttachSessionBlock(report.shm_path()));
  EXPECT_EQ(block.Size(), kAudioRingBlockSize);
  // The engine's ring is the block's start.
  desktop_->audioCapture->ring->layout()->data[5] = 0x5A;
  // The samples begin after an 8-byte header, so index 5 of the ring's data is byte 13 of the
  // block.
  EXPECT_EQ(static_cast<const uint8_t*>(block.Data())[8 + 5], 0x5A);
}

TEST_F(RtcDesktopProxyClientTest, AudioInputAnnouncesItsRingAndFormatChanges) {
  Connect();
  Deliver(Init({}));
  const auto sent = Sent();
  std::string path;
  for (const auto& message : sent)
    if (message.has_audio_input()) {
      // The first announcement only names the block; the format is not known until the playback
      // pulls.
      EXPECT_FALSE(message.audio_input().has_format());
      path = message.audio_input().shm_path();
    }
  SharedMem block;
  ASSERT_TRUE(block.AttachSessionBlock(path));
  EXPECT_EQ(block.Size(), kAudioRingBlockSize);

  DesktopProxyServerMesg started;
  started.mutable_audio_input()->mutable_started();
  Deliver(started);
  Deliver(started);
  // The second start changes nothing: there is one playback, and it was switched on once.
  EXPECT_EQ(desktop_->playbacks, 1);
  ASSERT_NE(desktop_->playback, nullptr);
  EXPECT_EQ(desktop_->playback->changes, std::vector<bool>{true});
  EXPECT_EQ(desktop_->playback->channelLimit, 2u);
  EXPECT_EQ(desktop_->lastPlaybackDevice, "Zarn Desktop Microphone");

  // Pulls on the playback's thread: a format goes out only when the description changes.
  auto puller = desktop_->playback->puller;
  const size_t before = Count(&DesktopProxyClientMesg::has_audio_input);
  // What the RTC session proxy published: 240 frames of 0x11.
  AudioRingBuffer ring = AudioRingBuffer::OnBlock(block);
  // 240 frames of 2 channels with 2 bytes each make 240 * 2 * 2 = 960 bytes, exactly one pull.
  const std::vector<uint8_t> published(960, 0x11);
  ring.Write(published.data(), 960);
  // Filled with a value that is neither the published audio nor silence, so a buffer the pull left
  // untouched would fail the comparison.
  std::vector<uint8_t> first(960, 0xEE), second(960, 0xEE), third(960, 0xEE);
  std::thread playback([&] {
    puller->pull(RDClientAudioStreamDescription{1, 48000, 16, 2}, 240u, first.data());
    puller->pull(RDClientAudioStreamDescription{1, 48000, 16, 2}, 240u, second.data());
    puller->pull(RDClientAudioStreamDescription{3, 48000, 16, 2}, 240u, third.data());
  });
  playback.join();
  std::vector<rtcproto::AudioFormat> formats;
  for (const auto& message : Sent())
    if (message.has_audio_input() && message.audio_input().has_format())
      formats.push_back(message.audio_input().format());
  // Three pulls give two messages: the first announces the format, the second repeats the same
  // description and stays quiet, and the third differs in its first field alone, which is enough
  // to announce again with the same rate, bits and channels.
  EXPECT_EQ(Count(&DesktopProxyClientMesg::has_audio_input), before + 2);
  ASSERT_EQ(formats.size(), 2u);
  for (const auto& format : formats) {
    EXPECT_EQ(format.sample_rate(), 48000u);
    EXPECT_EQ(format.bits_per_sample(), 16u);
    EXPECT_EQ(format.channels(), 2u);
  }
  // The consumer read the ring: the published audio, then silence for the shortfall.
  EXPECT_EQ(first, published);
  EXPECT_EQ(second, std::vector<uint8_t>(960, 0));
  EXPECT_EQ(third, std::vector<uint8_t>(960, 0));
  // Only the 960 bytes that were really there are counted as read; the two pulls filled with
  // silence must not move the counter past what was written.
  EXPECT_EQ(ring.ReadCounter(), 960u);

  DesktopProxyServerMesg stopped;
  stopped.mutable_audio_input()->mutable_stopped();
  Deliver(stopped);
  EXPECT_EQ(desktop_->playback->changes, (std::vector<bool>{true, false}));
  runner_->RunSync([this] { client_->Stop(); });
  EXPECT_EQ(desktop_->playback->stops, 1);
}

TEST_F(RtcDesktopProxyClientTest, WithoutAudioInputTheViewerAudioIsIgnored) {
  Connect();
  InitOptions options;
  options.audioInput = false;
  Deliver(Init(options));
  // With audio input off no ring is announced either, so the other end has no block to write the
  // viewer's audio into.
  EXPECT_EQ(Count(&DesktopProxyClientMesg::has_audio_input), 0u);
  DesktopProxyServerMesg started;
  started.mutable_audio_input()->mutable_started();
  Deliver(started);
  EXPECT_EQ(desktop_->playbacks, 0);
}

}  // namespace
}  // namespace zarn
