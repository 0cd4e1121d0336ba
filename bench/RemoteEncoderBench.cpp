// VP8 across two processes: the RTC session proxy's end (the real remote encoder factory and
// remote bitmap client, here) has the desktop proxy's frames encoded where they are kept, by the
// test desktop proxy started as its own process (the real remote encoder server over the VP8
// encoder). Beside it, the same VP8 encoder encodes the same 1080p screens (a window's text
// scrolling on a still desktop, 16 screens cycled, composed as the capture hands them) in this
// process. One iteration is one frame, timed from Encode to its encoded frame (manual time); the
// frame's announcement is not timed, as capture is not part of the encode. Both paths first
// encode an untimed key frame of the whole first screen (on the remote path that result also
// waits for the codec's set-up, which in-process happens in InitEncode), then time 300 frames
// of the scrolling window, handed over at 30 fps on both paths. Targets: the remote
// path adds under 10 % to the encode; no encoded-frame message on the pipe is larger than its
// bitstream + 512 bytes (counter "overhead_bytes", the largest excess seen).
//
// The argument is the encoder's thread limit on both sides: 16 as the desktop proxy has it (one
// thread per processor, up to 16), and 1. libvpx's VP8 threads wait for each other's rows by
// spinning, so on a machine whose processors are all busy with other work a frame takes many
// times longer with several threads than with one (at 1080p with eight threads on eight
// processors under a load of 30, about 1.5 s against 0.12 s); one thread then gives the steadier
// measure of what the pipe adds.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <signal.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/Uuid.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#undef signals
#include "zarn/graphics/remote/RemoteBitmapClient.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/protocol/messages/desktop_proxy.pb.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"
#include "zarn/protocol/rtc/session/video/testing/SyntheticScreen.h"

namespace {

using Clock = std::chrono::steady_clock;
using Encoded = zarn::RtcVideoEncoderInterface::RtcEncodedFrame;

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kScreens = 16;  // as the test desktop proxy cycles them
constexpr int kFrames = 300;
constexpr int64_t kBitrate = 8'000'000;
constexpr int kFramerate = 30;

zarn::LogComponentPtr Log() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
  return log;
}

ZRTC_VideoEncoderInitInfo InitInfo() {
  ZRTC_VideoEncoderInitInfo init{};
  init.width = kWidth;
  init.height = kHeight;
  init.startBitrateKbps = kBitrate / 1024;
  init.codec = 1;
  init.maxFramerate = kFramerate;
  init.numberOfCores = 16;
  return init;
}

ZRTC_RateControlParameters Rates() {
  ZRTC_RateControlParameters rates{};
  rates.bitrateBps = kBitrate;
  rates.framerateFps = kFramerate;
  return rates;
}

// Runs Qt events until `done`; false after 60 s without it.
bool RunUntil(const std::function<bool()>& done) {
  QTimer wake;  // bounds each wait for events, so that the deadline is seen
  wake.start(50);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// When each frame is due, as a capture at the encoder's frame rate hands them over. The encoder's
// bandwidth monitor measures its output over the clock and lowers the bitrate (or drops frames)
// when it runs ahead: frames fed as fast as each path can take them would have the faster path
// encode less, so both paths get their frames at the same pace. A late frame is not made up for.
class FramePacer {
 public:
  Clock::time_point Next() {
    due_ = std::max(due_ + kInterval, Clock::now());
    return due_;
  }

 private:
  static constexpr auto kInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kFramerate;
  Clock::time_point due_{};
};

// Runs Qt events until `due`.
void RunUntilTime(Clock::time_point due) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
    if (left.count() <= 0) break;
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(left.count()), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
  }
  while (Clock::now() < due) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The RTC session proxy's end of the desktop proxy's pipe, for encoding only: the remote bitmap
// client takes the announced frames, the remote encoder factory carries the encoders' calls.
class SessionProxyEnd {
 public:
  SessionProxyEnd()
      : endpoint_(name_, false),
        server_(endpoint_.CreateServer(Log(), zarn::ThreadRunnerQt::Current())),
        bitmaps_(Log(), zarn::ThreadRunnerQt::Current()),
        factory_(Log(), zarn::ThreadRunnerQt::Current()) {
    factory_.SendClientMesg.connect([this](const zarn::rtcproto::RemoteEncoderClientMesg& m) {
      zarn::rtcproto::DesktopProxyServerMesg out;
      *out.mutable_remote_encoder_client() = m;
      Write(out);
    });
    bitmaps_.outgoingMessage.connect(
        [this](const zarn::graphics::remote::RemoteBitmapClientMesg& m) {
          zarn::rtcproto::DesktopProxyServerMesg out;
          *out.mutable_remote_bitmap_client() = m;
          Write(out);
        });
    accepted_ = server_->NewConnection.connect([this](std::shared_ptr<zarn::LocalPipe> pipe) {
      pipe_ = std::make_unique<zarn::LocalPipeWithBuffer>(std::move(pipe));
      pipe_->DataAvailable.connect([this] {
        pipe_->ReadMessages<zarn::rtcproto::DesktopProxyClientMesg>(
            *Log(), [this](const zarn::rtcproto::DesktopProxyClientMesg& m) { OnMessage(m); });
      });
    });
    server_->Listen(&endpoint_);
  }
  ~SessionProxyEnd() {
    if (pipe_) pipe_->pipe->Close();
    if (pid_ != 0) {
      // The peer ends when its pipe closes; a stuck one is not waited for.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(static_cast<pid_t>(pid_), SIGKILL);
          ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
          break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      }
    }
  }

  bool Launch() {
    return zarn::RunProcess(ZARN_DESKTOPPROXY_TEST_PEER, {"--desktopproxy", name_}, false, nullptr,
                            false, &pid_);
  }
  bool Launched() const { return launched_; }
  // Asks for one more frame: the peer sends a batch each time capture is switched on.
  void RequestFrame() {
    for (bool start : {false, true}) {
      zarn::rtcproto::DesktopProxyServerMesg message;
      message.mutable_video_capture()->set_start(start);
      Write(message);
    }
  }
  std::deque<zarn::BitmapBuffer>& Frames() { return frames_; }
  zarn::RemoteEncoderFactory_Client& Factory() { return factory_; }
  // The largest excess of an encoded-frame message on the pipe over its bitstream.
  int64_t MaxOverhead() const { return maxOverhead_; }

 private:
  void Write(const zarn::rtcproto::DesktopProxyServerMesg& message) {
    if (pipe_) pipe_->WriteMessage(message);
  }
  void OnMessage(const zarn::rtcproto::DesktopProxyClientMesg& m) {
    if (m.has_launch_success()) launched_ = true;
    if (m.has_remote_bitmap_server()) bitmaps_.OnIncomingMessage(m.remote_bitmap_server());
    if (m.has_remote_bitmap_frame()) {
      if (auto bitmap = bitmaps_.TakeBitmap(m.remote_bitmap_frame().bitmap_id()))
        frames_.push_back(std::move(*bitmap));
    }
    if (m.has_remote_encoder_server()) {
      if (m.remote_encoder_server().has_on_encoded_frame()) {
        // As it lay on the pipe: the length prefix, then the message.
        const size_t size = m.ByteSizeLong();
        const auto onPipe = static_cast<int64_t>(
            size + google::protobuf::io::CodedOutputStream::VarintSize64(size));
        const auto bitstream =
            static_cast<int64_t>(m.remote_encoder_server().on_encoded_frame().data().size());
        maxOverhead_ = std::max(maxOverhead_, onPipe - bitstream);
      }
      factory_.HandleServerMessage(m.remote_encoder_server());
    }
  }

  const std::string name_ = zarn::CreateUuidString();
  zarn::LocalEndpointQt endpoint_;
  std::unique_ptr<zarn::LocalServer> server_;
  zarn::RemoteBitmapClient bitmaps_;
  zarn::RemoteEncoderFactory_Client factory_;
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe_;
  signals::connection accepted_;
  std::deque<zarn::BitmapBuffer> frames_;
  bool launched_ = false;
  uint32_t pid_ = 0;
  int64_t maxOverhead_ = 0;
};

void BM_RemoteVp8(benchmark::State& state) {
  ::setenv("ZARN_PEER_ENCODER_THREADS", std::to_string(state.range(0)).c_str(), 1);
  ::setenv("ZARN_PEER_REMOTE_BITMAPS", "1", 1);
  ::setenv("ZARN_PEER_FRAMES", "1", 1);
  ::setenv("ZARN_PEER_WIDTH", std::to_string(kWidth).c_str(), 1);
  ::setenv("ZARN_PEER_HEIGHT", std::to_string(kHeight).c_str(), 1);
  SessionProxyEnd end;
  if (!end.Launch() || !RunUntil([&] { return end.Launched(); })) {
    state.SkipWithError("the test desktop proxy did not connect");
    return;
  }
  auto encoder = end.Factory().Create("zarn.vpx.vp8");
  size_t results = 0, drops = 0, bytes = 0;
  encoder->OnEncodedFrame.connect([&](const Encoded& frame) {
    ++results;
    bytes += frame.data.size();
  });
  encoder->OnFrameDropped.connect([&](ZRTC_DropReason) {
    ++results;
    ++drops;
  });
  encoder->InitEncode(InitInfo());
  encoder->SetRates(Rates());
  // Encodes the desktop proxy's next frame; the time from Encode to the result, or nothing.
  const auto encodeNext = [&](bool keyFrame) -> std::optional<Clock::duration> {
    end.RequestFrame();
    if (!RunUntil([&] { return !end.Frames().empty(); })) {
      state.SkipWithError("no frame from the test desktop proxy");
      return std::nullopt;
    }
    zarn::RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = std::move(end.Frames().front());
    end.Frames().pop_front();
    info.keyFrameRequested = keyFrame;
    const size_t before = results;
    const auto start = Clock::now();
    encoder->Encode(info);
    if (!RunUntil([&] { return results > before; })) {
      state.SkipWithError("no result from the test desktop proxy");
      return std::nullopt;
    }
    return Clock::now() - start;
  };
  // The key frame, untimed: the desktop proxy initialises its encoder after the answer to the
  // creation, so its first result also waits for the codec's set-up, which in-process is
  // InitEncode's, outside the timing.
  if (!encodeNext(true)) return;
  results = drops = bytes = 0;
  FramePacer pacer;
  int i = 0;
  for (auto _ : state) {
    RunUntilTime(pacer.Next());
    const std::optional<Clock::duration> took = encodeNext(false);
    if (!took) break;
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    ++i;
  }
  state.counters["overhead_bytes"] = static_cast<double>(end.MaxOverhead());
  state.counters["drops"] = static_cast<double>(drops);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / std::max(i, 1);
  encoder.reset();
}
BENCHMARK(BM_RemoteVp8)
    ->Arg(16)
    ->Arg(1)
    ->Iterations(kFrames)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_InProcessVp8(benchmark::State& state) {
  const zarn::test::SyntheticScreen screen(kWidth, kHeight);
  std::vector<zarn::BitmapBuffer> screens;
  for (int i = 0; i < kScreens; ++i) screens.push_back(screen.Scrolled(i * 3));
  RtcVPXEncoder encoder(Log(), static_cast<int32_t>(state.range(0)));
  size_t drops = 0, bytes = 0;
  encoder.OnEncodedFrame.connect([&](const Encoded& frame) { bytes += frame.data.size(); });
  encoder.OnFrameDropped.connect([&](ZRTC_DropReason) { ++drops; });
  encoder.InitEncode(InitInfo());
  encoder.SetRates(Rates());
  zarn::test::CompositedDesktop desktop;
  // The key frame of the whole first screen, untimed, as on the remote path.
  zarn::RtcVideoEncoderInterface::RtcEncodeInfo first;
  first.bitmap = desktop.Frame(screens[0], {zarn::Rect{0, 0, kWidth, kHeight}});
  first.keyFrameRequested = true;
  encoder.Encode(first);
  drops = bytes = 0;
  FramePacer pacer;
  int i = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(pacer.Next());
    // Frame i + 1 of the desktop proxy's cycle: its window changed.
    zarn::RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = desktop.Frame(screens[size_t((i + 1) % kScreens)], {screen.Window()});
    info.keyFrameRequested = false;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(encoder.Encode(info));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ++i;
  }
  state.counters["drops"] = static_cast<double>(drops);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / std::max(i, 1);
}
BENCHMARK(BM_InProcessVp8)
    ->Arg(16)
    ->Arg(1)
    ->Iterations(kFrames)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The target of "overhead_bytes": an encoded frame's message may exceed its bitstream by 512.
void BM_AllowedOverhead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
  state.counters["overhead_bytes"] = 512;
}
BENCHMARK(BM_AllowedOverhead)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The process stand-in keeps its state under a private root for this run.
  std::string root =
      (std::filesystem::temp_directory_path() / "zarn-remote-encoder-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  const int rc =
      zarn::bench::RunWithRatios(argc, argv,
                                 {{"BM_RemoteVp8/16", "BM_InProcessVp8/16", "time", 1.10},
                                  {"BM_RemoteVp8/1", "BM_InProcessVp8/1", "time", 1.10},
                                  {"BM_RemoteVp8/16", "BM_AllowedOverhead", "overhead_bytes", 1.0},
                                  {"BM_RemoteVp8/1", "BM_AllowedOverhead", "overhead_bytes", 1.0}},
                                 {"--benchmark_repetitions=3"});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
