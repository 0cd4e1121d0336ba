// The desktop proxy server with real desktop proxies: the host program, and the test peer that
// announces shared-memory frames, started through the process stand-in. The host program also
// encodes for the server's remote encoders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/XvfbDesktop.h"
#include "win32/DisplaySim.h"
#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#undef signals
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/RtcSameUserProxyLauncher.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/rtc/encoder/EncoderRouter.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/encoder/testing/Vp8Decoding.h"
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

// Paints top-down BGRA `picture` over the whole of monitor 0.
bool PaintPicture(const std::vector<uint32_t>& picture, win32::LONG width, win32::LONG height) {
  return win32::sim::PaintMonitor(
      0,
      [&](const win32::sim::MonitorPixels& pixels) {
        for (win32::LONG y = 0; y < height; ++y)
          for (win32::LONG x = 0; x < width; ++x) {
            const uint32_t bgra = 0xFF000000u | picture[size_t(y) * size_t(width) + size_t(x)];
            std::memcpy(pixels.data + y * pixels.stride + x * 4, &bgra, 4);
          }
      },
      {{0, 0, width, height}});
}

// The planes of a decoded picture, tightly packed (Y, then U, then V).
std::vector<uint8_t> PackedPlanes(const vpx_image_t& picture) {
  std::vector<uint8_t> out;
  for (int p = 0; p < 3; ++p) {
    const size_t width = p == 0 ? picture.d_w : (picture.d_w + 1) / 2;
    const size_t height = p == 0 ? picture.d_h : (picture.d_h + 1) / 2;
    for (size_t row = 0; row < height; ++row) {
      const uint8_t* line = picture.planes[p] + row * size_t(picture.stride[p]);
      out.insert(out.end(), line, line + width);
    }
  }
  return out;
}

// Hands the desktop proxy's newest frame to an encoder of the RTC session proxy, one frame in
// flight at a time (older frames are let go, so the desktop proxy's table never fills), and
// keeps what comes back with the number of the picture shown when its frame was handed on.
struct EncodingRun {
  void Collect(RtcVideoEncoderInterface& encoder) {
    connections.Add(encoder.OnEncodedFrame.connect(
        [this](const RtcVideoEncoderInterface::RtcEncodedFrame& frame) {
          frames.push_back(frame);
          shownAtFeed.push_back(feedShown);
          inFlight = false;
        }));
    connections.Add(encoder.OnFrameDropped.connect([this](ZRTC_DropReason reason) {
      drops.push_back(reason);
      inFlight = false;
    }));
  }
  void Feed(RtcVideoEncoderInterface& encoder, size_t shown) {
    if (inFlight || !newest) return;
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = std::move(*newest);
    newest.reset();
    feedShown = shown;
    const size_t before = Results();
    const ZRTC_Video_ErrorCode result = encoder.Encode(info);
    // "No output now": the result follows as a signal, unless it came already (a router that
    // moves past a failed encoder reports the frame dropped before it answers).
    inFlight = result == ZRTC_NO_OUTPUT && Results() == before;
  }
  // Forgets a frame that will never be answered.
  void Forget() {
    newest.reset();
    inFlight = false;
  }
  size_t Results() const { return frames.size() + drops.size(); }

  std::optional<BitmapBuffer> newest;
  bool inFlight = false;
  size_t feedShown = 0;
  std::vector<RtcVideoEncoderInterface::RtcEncodedFrame> frames;
  std::vector<size_t> shownAtFeed;
  std::vector<ZRTC_DropReason> drops;
  SignalConnections connections;
};

// The stand-in monitor's picture, changed each time a frame of it was captured: the capture
// sends frames only for a desktop that changes. Eight pictures, shown in turn.
struct ChangingDesktop {
  ChangingDesktop(win32::LONG width, win32::LONG height) : width(width), height(height) {
    for (uint32_t seed = 0; seed < 8; ++seed)
      pictures.push_back(win32::sim::XvfbDesktop::Picture(width, height, seed));
  }
  bool Show(size_t number) {
    shown = number;
    paintedAt = Clock::now();
    return PaintPicture(pictures[number % pictures.size()], width, height);
  }
  // The next picture once a frame was captured since the last one, or after a second without
  // one (a change the capture did not see).
  void Step(size_t captured) {
    if (captured <= capturedAtShow && Clock::now() - paintedAt < std::chrono::seconds(1)) return;
    capturedAtShow = captured;
    Show(shown + 1);
  }
  // How closely `picture` shows picture `number` or one of the two before it (frames are
  // captured, carried and handed on while the pictures change); the best of the three.
  win32::sim::XvfbDesktop::PlanePsnr Psnr(const vpx_image_t& picture, size_t number) const {
    const auto planes = PackedPlanes(picture);
    win32::sim::XvfbDesktop::PlanePsnr best;
    for (size_t back = 0; back < 3 && back <= number; ++back) {
      const auto psnr = win32::sim::XvfbDesktop::Psnr(
          planes.data(), planes.size(), pictures[(number - back) % pictures.size()], width, height);
      if (psnr.y > best.y) best = psnr;
    }
    return best;
  }

  win32::LONG width, height;
  std::vector<std::vector<uint32_t>> pictures;
  size_t shown = 0;
  size_t capturedAtShow = 0;
  Clock::time_point paintedAt;
};

// Decodes `frames` in order from `begin` with a fresh decoder and measures each against the
// picture shown when it was handed on: whether all decoded, and the last frame's planes.
struct DecodedRun {
  bool allDecoded = true;
  win32::sim::XvfbDesktop::PlanePsnr last;
};
DecodedRun DecodeRun(const EncodingRun& run, size_t begin, const ChangingDesktop& desktop) {
  DecodedRun result;
  test::Vp8Decoder decoder;
  for (size_t i = begin; i < run.frames.size(); ++i) {
    const vpx_image_t* picture = decoder.Decode(run.frames[i].data);
    if (!picture || picture->d_w != unsigned(desktop.width) ||
        picture->d_h != unsigned(desktop.height)) {
      result.allDecoded = false;
      continue;
    }
    result.last = desktop.Psnr(*picture, run.shownAtFeed[i]);
  }
  return result;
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

  // With `sharedMemory` off the desktop proxy keeps its frames and sends remote bitmaps, which
  // only its own encoders can read.
  void Start(const std::string& program, bool sharedMemory = true) {
    RtcDesktopProxy_Server::DesktopProxyClientOptions options;
    options.video = true;
    options.input = true;
    options.maxAudioChannels = 2;
    options.sharedMemoryCapture = sharedMemory;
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

// A hostile desktop proxy shrinks and regrows its audio rings while it announces them, for six
// seconds: this process lives, refuses the ring whose length can change and reads the sealed one.
TEST_F(RtcDesktopProxyServerProcessTest, AudioRingsWhoseLengthTogglesCannotKillTheSessionProxy) {
  test::ScopedLogCapture logs;
  ::setenv("ZARN_PEER_SHRINKING_AUDIO", "6", 1);
  Start(ZARN_DESKTOPPROXY_TEST_PEER);
  auto track = server_->CreateAudioTrack();
  struct Sink : webrtc::AudioTrackSinkInterface {
    void OnData(const void*, int, int, int, int) override { ++chunks; }
    std::atomic<int> chunks = 0;
  } sink;
  track->AddSink(&sink);
  const bool connectedInTime = test::RunQtUntil([&] { return server_->HasClient(); }, 120000);
  ::unsetenv("ZARN_PEER_SHRINKING_AUDIO");  // read by the peer as it was launched
  ASSERT_TRUE(connectedInTime);
  const auto connected = Clock::now();
  test::RunQtUntil([&] { return Clock::now() - connected > std::chrono::milliseconds(6500); },
                   60000);
  track->RemoveSink(&sink);
  EXPECT_GT(sink.chunks.load(), 0);
  EXPECT_TRUE(logs->Contains("Could not attach audio shared mem"));
}

// Out-of-process encoding with the host program as the desktop proxy: its frames stay there as
// remote bitmaps, the RTC session proxy's remote encoder has them encoded there with VP8, and
// what comes back decodes with libvpx close to the desktop's picture. A desktop proxy killed
// mid-stream is launched again; the encoder is made there again and its first frame is a key
// frame that decodes on its own. An encoder the desktop proxy cannot make is passed over.
TEST_F(RtcDesktopProxyServerProcessTest,
       HostProgramEncodesRemoteFramesResumesAfterAKillAndFallsBack) {
  constexpr win32::LONG kWidth = 320, kHeight = 240;
  constexpr size_t kFrames = 300;
  win32::sim::SetMonitors({{0, 0, kWidth, kHeight, true, 60, {}}});
  ChangingDesktop desktop(kWidth, kHeight);
  ASSERT_TRUE(desktop.Show(0));
  Start(ZARN_CONNECT_PROGRAM, false);
  capturer_ = server_->CreateVideoCapturer();
  auto factory = server_->GetRemoteEncoderFactory();
  ASSERT_TRUE(factory);

  EncodingRun run;
  EncodingRun* feeding = &run;  // the run the captured frames go to
  size_t captured = 0;
  SignalConnections frames;
  frames.Add(capturer_->frameCaptured.connect([&](const cricket::VideoFrame* frame, long long) {
    const auto* bitmap = static_cast<const BitmapBuffer*>(frame->GetNativeHandle());
    feeding->newest = *bitmap;
    ++captured;
  }));
  capturer_->Start(cricket::VideoFormat());
  // Runs `run` through `encoder` until it has `count` encoded frames.
  const auto encodeUntil = [&](EncodingRun& r, RtcVideoEncoderInterface& encoder, size_t count,
                               int timeoutMs) {
    return test::RunQtUntil(
        [&] {
          r.Feed(encoder, desktop.shown);
          desktop.Step(captured);
          return r.frames.size() >= count;
        },
        timeoutMs);
  };

  // Lets the desktop rest for two seconds and until the newest frame of it was encoded: the last
  // encoded frame then shows the picture on the desktop (a resting desktop's picture still comes
  // once a second).
  const auto settle = [&](EncodingRun& r, RtcVideoEncoderInterface& encoder) {
    const auto resting = Clock::now();
    return test::RunQtUntil(
        [&] {
          r.Feed(encoder, desktop.shown);
          return !r.inFlight && !r.newest && Clock::now() - resting > std::chrono::seconds(2);
        },
        60000);
  };

  auto encoder = factory->Create("zarn.vpx.vp8");
  run.Collect(*encoder);
  ASSERT_EQ(encoder->InitEncode(test::Vp8InitInfo(kWidth, kHeight)), 0);
  ZRTC_RateControlParameters rates{};
  rates.framerateFps = 30;
  rates.bitrateBps = 8000 * 1024;
  encoder->SetRates(rates);

  ASSERT_TRUE(encodeUntil(run, *encoder, kFrames, 240000))
      << run.frames.size() << " frames, " << run.drops.size() << " drops, " << captured
      << " captured";
  ASSERT_TRUE(settle(run, *encoder));
  EXPECT_TRUE(run.frames.front().keyFrame);
  const DecodedRun decoded = DecodeRun(run, 0, desktop);
  EXPECT_TRUE(decoded.allDecoded);
  EXPECT_GE(decoded.last.y, 35.0);
  EXPECT_GE(decoded.last.u, 35.0);
  EXPECT_GE(decoded.last.v, 35.0);

  // The desktop proxy dies with a frame possibly in flight; the next one is launched.
  for (uint32_t pid : launcher_->pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(test::RunQtUntil([&] { return !server_->HasClient(); }, 60000));
  run.Forget();
  const size_t before = run.frames.size();
  ASSERT_TRUE(encodeUntil(run, *encoder, before + 10, 240000))
      << run.frames.size() - before << " frames after the kill";
  ASSERT_TRUE(settle(run, *encoder));
  EXPECT_TRUE(run.frames[before].keyFrame);
  const DecodedRun resumed = DecodeRun(run, before, desktop);
  EXPECT_TRUE(resumed.allDecoded);
  EXPECT_GE(resumed.last.y, 35.0);
  run.connections.DisconnectAll(false);
  encoder.reset();

  // A hardware id comes first, which this desktop proxy cannot make: the router moves on to the
  // software encoder, the failure showing as dropped frames, and the video goes on.
  EncoderRouter router(log_,
                       {{VideoCodec::VP8, 2, "hw.vp8", "", {PixelFormat::I420}},
                        {VideoCodec::VP8, 1, "zarn.vpx.vp8", "", {PixelFormat::I420}}},
                       [&](const std::string& id) { return factory->Create(id); });
  auto routed = router.CreateProxy(VideoCodec::VP8);
  EncodingRun fallback;
  fallback.Collect(*routed);
  feeding = &fallback;
  ASSERT_EQ(routed->InitEncode(test::Vp8InitInfo(kWidth, kHeight)), 0);
  routed->SetRates(rates);
  ASSERT_TRUE(encodeUntil(fallback, *routed, 10, 120000))
      << fallback.frames.size() << " frames, " << fallback.drops.size() << " drops";
  ASSERT_TRUE(settle(fallback, *routed));
  ASSERT_FALSE(fallback.drops.empty());
  EXPECT_EQ(fallback.drops.front(), 1);
  EXPECT_EQ(routed->GetEncoderInfo().implementationName, "zarn.vpx.vp8");
  EXPECT_TRUE(fallback.frames.front().keyFrame);
  const DecodedRun moved = DecodeRun(fallback, 0, desktop);
  EXPECT_TRUE(moved.allDecoded);
  EXPECT_GE(moved.last.y, 35.0);

  frames.DisconnectAll(false);
  fallback.connections.DisconnectAll(false);
  routed.reset();
}

}  // namespace
}  // namespace zarn
