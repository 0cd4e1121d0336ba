// The proxy and session-services roles with a scripted event loop on the manual clock: the
// script plays the main thread's event loop, the rtc thread is real.

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/ThreadSim.h"
#include "win32/SimCore.h"
#include "zarn/base/Event.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/connect/app/ConnectApp.h"
#include "zarn/connect/app/testing/Arguments.h"

namespace {

using zarn::Logger;
using zarn::TimeVal;

constexpr char kEndpoint[] = "0b1c6a2e-4f1d-4c59-9d1e-2b7f3c8a9e10";
const TimeVal kWait = TimeVal::FromSeconds(20);

using zarn::test::Arguments;

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the client doubles and the rtc-stack hooks saw, from whichever thread.
struct Record {
  std::mutex mutex;
  std::string endpoint;
  std::string builtOn;  // the name of the thread that built the client
  std::thread::id builtThread;
  std::thread::id deletedThread;
  std::vector<zarn::InProcessProxyClient::Kind> kinds;  // on the rtc thread, before Start
  int inits = 0;
  int shutdowns = 0;
  zarn::ThreadRunner* runner = nullptr;
  std::function<void()> emitDone;  // on the rtc thread, while the client lives
  zarn::Event started;
  zarn::Event deleted;
  zarn::Event releaseShutdown;
  bool blockShutdown = false;
};

class FakeClient : public zarn::InProcessProxyClient {
 public:
  explicit FakeClient(Record& record) : record_(record) {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.builtOn = CurrentThreadName();
    record_.builtThread = std::this_thread::get_id();
  }
  ~FakeClient() override {
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.deletedThread = std::this_thread::get_id();
    }
    record_.deleted.Set();
  }
  void Start(const std::string& endpoint) override {
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.endpoint = endpoint;
      record_.runner = zarn::ThreadRunnerRtc::Current();
      record_.emitDone = [this] { Done(); };
    }
    record_.started.Set();
  }
  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      ++record_.shutdowns;
    }
    if (record_.blockShutdown) record_.releaseShutdown.Wait(false);
    Done();
  }

 private:
  Record& record_;
};

// Thread priorities asked for, as (thread name, nice value).
std::mutex g_niceMutex;
std::vector<std::pair<std::string, int>> g_nice;
int RecordNice(pid_t, int nice) {
  std::lock_guard<std::mutex> lock(g_niceMutex);
  g_nice.emplace_back(CurrentThreadName(), nice);
  return 0;
}

class ConnectAppRolesTest : public ::testing::Test {
 protected:
  // One clock for the suite: the rtc thread may read the process clock at any moment.
  static void SetUpTestSuite() { clock = new zarn::test::ManualClock(); }
  static void TearDownTestSuite() {
    delete clock;
    clock = nullptr;
  }

  void SetUp() override {
    zarn::SetNiceFunctionForTesting(&RecordNice);
    std::lock_guard<std::mutex> lock(g_niceMutex);
    g_nice.clear();
  }
  void TearDown() override { zarn::SetNiceFunctionForTesting(nullptr); }

  // A ConnectApp whose loop is `script`, parsed from `arguments`.
  std::unique_ptr<ConnectApp> MakeApp(Arguments& arguments, std::function<int()> script) {
    auto app = std::make_unique<ConnectApp>(arguments.argc(), arguments.argv(), false);
    EXPECT_TRUE(app->ParseArguments(arguments.List()));
    ConnectApp::EventLoop loop;
    loop.runner = &runner;
    loop.exec = std::move(script);
    loop.quit = [this] { ++quits; };
    loop.onAboutToQuit = [this](std::function<void()> slot) {
      std::lock_guard<std::mutex> lock(slotsMutex);
      aboutToQuit.push_back(std::move(slot));
    };
    app->SetEventLoopForTesting(std::move(loop));
    ConnectApp::RoleParts parts;
    parts.makeProxyClient = [this](zarn::InProcessProxyClient::Kind kind,
                                   const zarn::LogComponentPtr&) {
      record->kinds.push_back(kind);
      return std::make_unique<FakeClient>(*record);
    };
    parts.initRtcStack = [this] {
      std::lock_guard<std::mutex> lock(record->mutex);
      ++record->inits;
    };
    parts.drainAudioControlThread = [this](const TimeVal& limit) {
      drainLimits.push_back(limit);
      return audioDrains;
    };
    app->SetRoleParts(std::move(parts));
    return app;
  }

  // What the application does as its loop is about to return.
  void EmitAboutToQuit() {
    std::vector<std::function<void()>> slots;
    {
      std::lock_guard<std::mutex> lock(slotsMutex);
      slots = aboutToQuit;
    }
    for (auto& slot : slots) slot();
  }

  // The rtc thread starts 50 ms after the loop, and builds and starts the client.
  void StartClient() {
    EXPECT_EQ(runner.AdvanceMs(49), 0u);
    EXPECT_EQ(runner.AdvanceMs(1), 1u);
    ASSERT_TRUE(record->started.Wait(kWait, false));
  }

  // Runs `step` on the client's rtc thread and waits for it.
  void OnRtcThread(const std::function<void()>& step) {
    zarn::ThreadRunner* clientRunner;
    {
      std::lock_guard<std::mutex> lock(record->mutex);
      clientRunner = record->runner;
    }
    clientRunner->RunSync(step);
  }

  std::vector<std::string> AppLines() { return capture->Messages("connect_app"); }
  std::vector<std::string> Warnings() {
    std::vector<std::string> warnings;
    for (const auto& line : capture->Lines())
      if (line.component == "connect_app" && line.level == Logger::Warn)
        warnings.push_back(line.message);
    return warnings;
  }

  win32::sim::ScopedSimRoot root;
  zarn::test::ScopedLogCapture capture;
  static zarn::test::ManualClock* clock;
  zarn::test::ManualRunner runner{*clock};
  std::unique_ptr<Record> record = std::make_unique<Record>();
  int quits = 0;
  std::mutex slotsMutex;
  std::vector<std::function<void()>> aboutToQuit;
  std::vector<TimeVal> drainLimits;
  bool audioDrains = true;
};

zarn::test::ManualClock* ConnectAppRolesTest::clock = nullptr;

TEST_F(ConnectAppRolesTest, RtcProxyBuildsItsClientOnTheRtcThreadAndQuitsTwoSecondsAfterDone) {
  Arguments arguments{"--rtcproxy", kEndpoint};
  auto app = MakeApp(arguments, [&] {
    StartClient();
    // The client reports done 10 ms after its start and is deleted on its thread.
    runner.AdvanceMs(10);
    OnRtcThread(record->emitDone);
    EXPECT_TRUE(record->deleted.Wait(kWait, false));
    EXPECT_EQ(runner.AdvanceMs(1999), 0u);
    EXPECT_EQ(quits, 0);
    runner.AdvanceMs(1);
    EXPECT_EQ(quits, 1);
    return 0;
  });
  EXPECT_EQ(app->StartRtcSessionProxyClient(), 0);

  const std::vector<std::string> lines = AppLines();
  const std::vector<std::string> expected = {"Starting in Rtc session proxy client mode",
                                             "Starting RTC Thread...", "...Rtc Thread Started"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(win32::sim::Calls("SetPriorityClass").size(), 1u);
  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->endpoint, kEndpoint);
  EXPECT_EQ(record->builtOn, "RtcThread");
  EXPECT_EQ(record->inits, 1);
  EXPECT_EQ(record->kinds, std::vector<zarn::InProcessProxyClient::Kind>{
                               zarn::InProcessProxyClient::Kind::RtcSessionProxy});
  EXPECT_NE(record->builtThread, std::this_thread::get_id());
  EXPECT_EQ(record->deletedThread, record->builtThread);
  std::lock_guard<std::mutex> niceLock(g_niceMutex);
  EXPECT_EQ(g_nice, (std::vector<std::pair<std::string, int>>{
                        {"RtcThread", *zarn::NiceValueFor(zarn::ThreadPriority::Highest)}}));
}

// The desktop proxy's client is shut down on its thread when the host quits first, and left
// alone when it already reported done; the audio control thread is drained either way.
TEST_F(ConnectAppRolesTest, DesktopProxyQuitShutsTheClientDownOnlyWhenNotDone) {
  for (const bool doneFirst : {false, true}) {
    SCOPED_TRACE(doneFirst);
    record = std::make_unique<Record>();
    drainLimits.clear();
    aboutToQuit.clear();
    quits = 0;
    capture->Clear();
    Arguments arguments{"--desktopproxy", kEndpoint};
    auto app = MakeApp(arguments, [&] {
      StartClient();
      if (doneFirst) {
        OnRtcThread(record->emitDone);
        EXPECT_TRUE(record->deleted.Wait(kWait, false));
      }
      // The host stops the process.
      EmitAboutToQuit();
      EXPECT_TRUE(record->deleted.Wait(kWait, false));
      return 0;
    });
    EXPECT_EQ(app->StartDesktopProxyClient(), 0);
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->shutdowns, doneFirst ? 0 : 1);
    EXPECT_EQ(record->inits, 0);
    EXPECT_EQ(record->kinds, std::vector<zarn::InProcessProxyClient::Kind>{
                                 zarn::InProcessProxyClient::Kind::DesktopProxy});
    EXPECT_EQ(record->endpoint, kEndpoint);
    EXPECT_EQ(record->builtOn, "RtcThread");
    EXPECT_EQ(record->deletedThread, record->builtThread);
    EXPECT_EQ(drainLimits, std::vector<TimeVal>{TimeVal::FromSeconds(2)});
    EXPECT_TRUE(Warnings().empty());
    EXPECT_EQ(AppLines().front(), "Starting in Desktop proxy mode");
  }
}

TEST_F(ConnectAppRolesTest, AudioThreadThatDoesNotDrainGivesOneWarning) {
  audioDrains = false;
  Arguments arguments{"--desktopproxy", kEndpoint};
  auto app = MakeApp(arguments, [&] {
    StartClient();
    EmitAboutToQuit();
    return 0;
  });
  EXPECT_EQ(app->StartDesktopProxyClient(), 0);
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Audio cleanup did not finish before exit"});
  EXPECT_EQ(record->shutdowns, 1);
}

// A client whose shutdown never comes back holds the quit for 2 s at most, and its thread is
// not joined.
TEST_F(ConnectAppRolesTest, BlockedShutdownDoesNotHoldTheExit) {
  record->blockShutdown = true;
  Arguments arguments{"--desktopproxy", kEndpoint};
  auto app = MakeApp(arguments, [&] {
    StartClient();
    EmitAboutToQuit();
    return 0;
  });
  EXPECT_EQ(app->StartDesktopProxyClient(), 0);
  EXPECT_EQ(Warnings(),
            std::vector<std::string>{"Desktop proxy shutdown did not finish before exit"});
  EXPECT_EQ(drainLimits.size(), 1u);
  // Once the client comes back it finishes as usual on its thread, which still runs.
  record->releaseShutdown.Set();
  EXPECT_TRUE(record->deleted.Wait(kWait, false));
  EXPECT_EQ(record->shutdowns, 1);
}

TEST_F(ConnectAppRolesTest, FailedThreadStartBuildsNoClientAndExitsWithOne) {
  Arguments arguments{"--rtcproxy", kEndpoint};
  auto app = MakeApp(arguments, [&] {
    rtc::sim::FailNextThreadStart(11);
    runner.AdvanceMs(50);
    EXPECT_EQ(quits, 1);
    return 0;
  });
  EXPECT_EQ(app->StartRtcSessionProxyClient(), 1);
  EXPECT_FALSE(record->started.Wait(TimeVal(), false));
  EXPECT_EQ(record->inits, 0);
  const auto lines = AppLines();
  EXPECT_EQ(lines.back(), "Thread start failed: b (" + std::generic_category().message(11) + ")");
}

// Stopped before the 50 ms are up: no thread is started.
TEST_F(ConnectAppRolesTest, QuitBeforeTheStartTimerStartsNothing) {
  Arguments arguments{"--rtcproxy", kEndpoint};
  auto app = MakeApp(arguments, [&] { return 0; });
  EXPECT_EQ(app->StartRtcSessionProxyClient(), 0);
  runner.AdvanceMs(100);
  EXPECT_EQ(AppLines(), std::vector<std::string>{"Starting in Rtc session proxy client mode"});
}

}  // namespace
