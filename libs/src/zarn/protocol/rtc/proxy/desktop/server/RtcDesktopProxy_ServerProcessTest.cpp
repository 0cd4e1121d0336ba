// The desktop proxy server with real desktop proxies: the host program, and the test peer that
// announces shared-memory frames, started through the process stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#undef signals
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/RtcSameUserProxyLauncher.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/proxy/desktop/server/VideoCaptureProxy.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

namespace zarn {
namespace {

using Clock = std::chrono::steady_clock;

// The launcher of a service that is no Windows service, starting the program it is given as the
// desktop proxy; keeps the process ids and times of the launches for the checks.
class ProcessLauncher : public IDesktopProxyLauncher {
 public:
  explicit ProcessLauncher(const std::string& program)
      : launcher_(Logger::Instance()->CreateComponent("launcher", {}), ThreadRunnerQt::Current(),
                  program) {}
  ~ProcessLauncher() override {
    for (uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override {
    const size_t before = win32::sim::LaunchedProcesses().size();
    if (!launcher_.LaunchDesktopProxyClientInUserSession(parameters)) return false;
    const auto launches = win32::sim::LaunchedProcesses();
    for (size_t i = before; i < launches.size(); ++i) {
      pids.push_back(launches[i].pid);
      times.push_back(Clock::now());
    }
    return true;
  }
  void EndDesktopProxyLaunches(const std::string& endpoint, uint32_t connectedProcessId) override {
    launcher_.EndDesktopProxyLaunches(endpoint, connectedProcessId);
  }
  std::vector<uint32_t> pids;
  std::vector<Clock::time_point> times;

 private:
  RtcSameUserProxyLauncher launcher_;
};

// Whether the launched child has ended (reaping it).
bool Ended(uint32_t pid) {
  int status = 0;
  const pid_t reaped = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  return reaped == static_cast<pid_t>(pid) || (reaped < 0 && errno == ECHILD);
}

// The last line each of `pids` wrote to the log files in `dir`: tells a desktop proxy that is
// still starting (nothing logged yet) from one that stopped somewhere on its way out.
std::string LastLogLines(const std::string& dir, const std::vector<uint32_t>& pids) {
  std::vector<std::string> last(pids.size());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);)
      for (size_t i = 0; i < pids.size(); ++i)
        if (line.find(" " + std::to_string(pids[i]) + ":") != std::string::npos) last[i] = line;
  }
  std::string text;
  for (size_t i = 0; i < pids.size(); ++i)
    text += "\n  " + std::to_string(pids[i]) + ": " +
            (last[i].empty() ? std::string("nothing logged") : last[i]);
  return text;
}

class RtcDesktopProxyServerProcessTest : public ::testing::Test {
 protected:
  RtcDesktopProxyServerProcessTest() {
    test::EnsureQtApplication();
    win32::sim::JoinOnlySession(1, "User");
    ::setenv("ZARN_LOG_DIR", logs_.path().c_str(), 1);
    ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1);
    session_ = std::make_unique<RtcSession>(log_, runner_);
    session_->GetControl()->SetSession(session_.get());
    session_->GetControl()->SetRunner(runner_);
    RtcControl::AuthInfo info;
    info.kind = 3;
    info.rights = AccessMask(7);
    session_->SetAuthInfo(info);
  }
  ~RtcDesktopProxyServerProcessTest() override {
    capturer_.reset();
    server_.reset();
    launcher_.reset();
    session_.reset();
    test::DrainQtEvents();
    ::unsetenv("ZARN_LOG_DIR");
    ::unsetenv("LSAN_OPTIONS");
  }

  void Start(const std::string& program) {
    RtcDesktopProxy_Server::DesktopProxyClientOptions options;
    options.video = true;
    options.input = true;
    options.maxAudioChannels = 2;
    options.sharedMemoryCapture = true;
    launcher_ = std::make_unique<ProcessLauncher>(program);
    server_ = std::make_unique<RtcDesktopProxy_Server>(
        log_, runner_, options, std::make_shared<test::InMemoryConnectConfig>());
    server_->SetHostProgram(program);
    server_->SetLauncher(launcher_.get());
    server_->SetControl(session_->GetControl());
    server_->Start();
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedPipeDirectory pipes_;
  test::ScopedTempDir logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("dpserver", {});
  ThreadRunner* runner_ = ThreadRunnerQt::Current();
  std::unique_ptr<RtcSession> session_;
  std::unique_ptr<ProcessLauncher> launcher_;
  std::unique_ptr<RtcDesktopProxy_Server> server_;
  std::unique_ptr<RtcDesktopVideoCapturer> capturer_;
};

TEST_F(RtcDesktopProxyServerProcessTest, HostProgramIsLaunchedAndRelaunchedAfterAKill) {
  Start(ZARN_CONNECT_PROGRAM);
  ASSERT_TRUE(
      test::RunQtUntil([&] { return server_->HasClient() && server_->LaunchSeen(); }, 120000));
  // Until one connects a launch is asked for every second: a slow start makes several.
  ASSERT_GE(launcher_->pids.size(), 1u);
  EXPECT_FALSE(server_->LastInit().lock_workstation());

  const size_t launched = launcher_->pids.size();
  const auto killed = Clock::now();
  for (uint32_t pid : launcher_->pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(test::RunQtUntil([&] { return launcher_->pids.size() > launched; }, 60000));
  const auto relaunchAfter = launcher_->times[launched] - killed;
  // The disconnection relaunches at once; a loaded machine may take a moment to notice it.
  EXPECT_LT(relaunchAfter, std::chrono::seconds(3));
  ASSERT_TRUE(test::RunQtUntil([&] { return server_->HasClient(); }, 120000));
  EXPECT_TRUE(server_->LastInit().has_lock_workstation());
  EXPECT_FALSE(server_->LastInit().lock_workstation());
}

// The connection ends right after its desktop proxy connected (the viewer left at once): the
// connected desktop proxy ends soon after, and every one launched while waiting for it is ended,
// also those still starting when the server stopped.
TEST_F(RtcDesktopProxyServerProcessTest, EveryDesktopProxyEndsSoonAfterAQuickStop) {
  Start(ZARN_CONNECT_PROGRAM);
  ASSERT_TRUE(test::RunQtUntil([&] { return server_->HasClient(); }, 120000));
  server_->Stop();
  EXPECT_FALSE(server_->HasClient());
  const std::vector<uint32_t> launched = launcher_->pids;
  const auto stopped = Clock::now();
  const auto allEnded = [&] {
    for (uint32_t pid : launched)
      if (!Ended(pid)) return false;
    return true;
  };
  // The connected one takes the program's own 2 s after its client finished, which a sanitizer
  // build on a loaded machine stretches: the bound is generous; one that hangs never ends.
  const bool ended = test::RunQtUntil(allEnded, 240000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  std::vector<uint32_t> left;
  for (uint32_t pid : launched)
    if (!Ended(pid)) left.push_back(pid);
  EXPECT_TRUE(ended) << launched.size() << " launched, waited " << took.count()
                     << " ms; still running, with the last line each logged:"
                     << LastLogLines(logs_.path(), left);
  // Nothing is launched once stopped.
  EXPECT_EQ(launcher_->pids.size(), launched.size());
}

TEST_F(RtcDesktopProxyServerProcessTest, SharedMemoryFramesAreReadInPlace) {
  Start(ZARN_DESKTOPPROXY_TEST_PEER);
  capturer_ = server_->CreateVideoCapturer();
  auto* proxy = static_cast<RtcDesktopProxy_Server::VideoCaptureProxy*>(capturer_.get());
  int frames = 0;
  int mismatched = 0;
  int64_t lastTime = -1;
  bool inOrder = true;
  SignalConnections connections;
  connections.Add(proxy->frameCaptured.connect([&](const cricket::VideoFrame* frame,
                                                   long long captureTime) {
    auto* bitmap = static_cast<BitmapBuffer*>(frame->GetNativeHandle());
    auto shared = FindSharedMemoryStorage(bitmap->GetStorage());
    if (!shared || shared->Width() != 320 || shared->Height() != 240) {
      ++mismatched;
    } else {
      const auto& planes = shared->Planes();
      for (uint32_t y = 0; y < 240 && !mismatched; ++y)
        for (uint32_t x = 0; x < 320; ++x)
          if (planes.data[0][size_t(y) * planes.stride[0] + x] != uint8_t((x * 7 + y * 3) & 0xFF)) {
            ++mismatched;
            break;
          }
      if (planes.data[1][0] != 128 || planes.data[2][0] != 128) ++mismatched;
    }
    if (captureTime <= lastTime) inOrder = false;
    lastTime = captureTime;
    ++frames;
  }));
  capturer_->Start(cricket::VideoFormat());
  ASSERT_TRUE(test::RunQtUntil([&] { return frames >= 300; }, 120000)) << frames;
  EXPECT_EQ(frames, 300);
  EXPECT_EQ(mismatched, 0);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(proxy->BlockAttachCount(), 1);
  connections.DisconnectAll(false);
}

}  // namespace
}  // namespace zarn
