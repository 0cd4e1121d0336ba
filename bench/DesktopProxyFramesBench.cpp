// Frames across two real processes: the test desktop proxy announces shared-memory i420 frames
// of one block over its pipe; the desktop proxy server and its video capture proxy turn each
// into a video frame. One iteration receives a batch of frames; beside it, one memcpy of a frame
// of the same size. Targets: at 4K the proxy handles a frame in under a tenth of the memcpy's
// time (ten times its frame rate), and 4K frames cost within 1.5x of 1080p ones (no pixel
// copies).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "win32/SimCore.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#undef signals
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/proxy/desktop/server/VideoCaptureProxy.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

namespace {

constexpr int kBatch = 500;

class PeerLauncher : public zarn::IDesktopProxyLauncher {
 public:
  ~PeerLauncher() override {
    for (uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override {
    uint32_t pid = 0;
    if (!zarn::RunProcess(ZARN_DESKTOPPROXY_TEST_PEER, parameters.arguments, false, nullptr, false,
                          &pid))
      return false;
    pids.push_back(pid);
    return true;
  }
  std::vector<uint32_t> pids;
};

void BM_ProxyFrames(benchmark::State& state) {
  zarn::test::EnsureQtApplication();
  win32::sim::ScopedSimRoot root;
  zarn::test::ScopedPipeDirectory pipes;
  ::setenv("ZARN_PEER_FRAMES", std::to_string(kBatch).c_str(), 1);
  ::setenv("ZARN_PEER_WIDTH", std::to_string(state.range(0)).c_str(), 1);
  ::setenv("ZARN_PEER_HEIGHT", std::to_string(state.range(1)).c_str(), 1);
  auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  {
    zarn::RtcSession session(log, runner);
    session.GetControl()->SetSession(&session);
    session.GetControl()->SetRunner(runner);
    zarn::RtcControl::AuthInfo info;
    info.kind = 3;
    session.SetAuthInfo(info);
    PeerLauncher launcher;
    zarn::RtcDesktopProxy_Server::DesktopProxyClientOptions options;
    options.video = true;
    options.sharedMemoryCapture = true;
    zarn::RtcDesktopProxy_Server server(log, runner, options,
                                        std::make_shared<zarn::test::InMemoryConnectConfig>());
    server.SetHostProgram(ZARN_DESKTOPPROXY_TEST_PEER);
    server.SetLauncher(&launcher);
    server.SetControl(session.GetControl());
    auto capturer = server.CreateVideoCapturer();
    int received = 0;
    int target = 0;
    QEventLoop loop;
    zarn::SignalConnections connections;
    connections.Add(
        capturer->frameCaptured.connect([&](const cricket::VideoFrame* frame, long long) {
          benchmark::DoNotOptimize(frame->GetNativeHandle());
          if (++received == target) loop.quit();
        }));
    server.Start();
    // The first batch goes out on connection: it warms the block cache.
    target = kBatch;
    capturer->Start(cricket::VideoFormat());
    if (!zarn::test::RunQtUntil([&] { return received >= kBatch; }, 120000)) {
      state.SkipWithError("the peer sent no frames");
    } else {
      for (auto _ : state) {
        target = received + kBatch;
        capturer->Stop();
        capturer->Start(cricket::VideoFormat());
        loop.exec();
      }
      state.SetItemsProcessed(state.iterations() * kBatch);
    }
    connections.DisconnectAll(false);
    capturer.reset();
  }
  zarn::test::DrainQtEvents();
}
// Wall time: the peer process does half of the work.
BENCHMARK(BM_ProxyFrames)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MemcpyFrame(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * state.range(1) * 3 / 2;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyFrame)->Args({1920, 1080})->Args({3840, 2160});

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_ProxyFrames/3840/2160", "BM_MemcpyFrame/3840/2160", "time", 0.1},
       {"BM_ProxyFrames/3840/2160", "BM_ProxyFrames/1920/1080", "time", 1.5}});
}
