// The desktop proxy's video source end to end on the display stand-in: a 1080p monitor painted at
// 120 Hz (each paint a corner square of a colour of its own), the adapter with the real capturer
// front, capture control and hub, the viewer asking first 30 and then 60 frames per second.
// Measured against the request itself: the emitted rate within 1 % of it, and the median delay from
// a paint to the frame that first shows it under one interval of the requested rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "win32/DisplaySim.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"
#include "zarn/protocol/rtc/screencapture/desktop/DesktopVideoCapturerAdapter.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int kPaintHz = 120;

// The paint a frame shows: the first pixel of its first screen carries the paint's number.
std::optional<uint32_t> PaintShown(const zarn::BitmapBuffer& frame) {
  auto* storage = dynamic_cast<zarn::CompositedScreenCaptureStorage*>(frame.GetStorage().get());
  if (!storage) return std::nullopt;
  for (const auto& [id, screen] : storage->GetScreenFrames()) {
    if (!screen.GetStorage()) continue;
    const auto* access = screen.GetStorage()->GetARGB8Access();
    if (!access) continue;
    const uint8_t* p = access->Data();  // B, G, R, A
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
  return std::nullopt;
}

// The viewer asks for `state.range(0)` frames per second for `state.range(1)` seconds.
void BM_CaptureAt120HzPaints(benchmark::State& state) {
  const double fps = double(state.range(0));
  const int seconds = int(state.range(1));
  // No GPU stand-in: the front captures through GDI, whose pixels the frames carry.
  win32::sim::SetMonitors({{0, 0, kWidth, kHeight, true, kPaintHz, {}}});
  win32::sim::FillMonitor(0, {0, 0, kWidth, kHeight}, 0xFF000000u);
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  auto runner = zarn::ThreadRunnerStdThread::Create("bench_capture", zarn::ThreadPriority::Normal);
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<Clock::time_point> paints;
    std::vector<std::pair<Clock::time_point, std::optional<uint32_t>>> emits;
    bool measuring = false;
    auto control = std::make_shared<zarn::RtcControl>(log, "dp");
    auto captureControl = std::make_shared<zarn::DesktopScreenCaptureControl>(log);
    std::unique_ptr<zarn::DesktopVideoCapturerAdapter> adapter;
    runner->RunSync([&] {
      control->SetRunner(runner.get());
      control->GetAccessMask().Set(0xffffffffu, false);
      adapter = std::make_unique<zarn::DesktopVideoCapturerAdapter>(log, runner.get());
      adapter->frameCaptured.connect([&](const cricket::VideoFrame* frame, long long) {
        const auto now = Clock::now();
        const auto shown =
            PaintShown(*static_cast<const zarn::BitmapBuffer*>(frame->GetNativeHandle()));
        std::lock_guard lock(mutex);
        if (measuring) emits.emplace_back(now, shown);
      });
      adapter->SetCaptureControl(captureControl);
      adapter->SetControl(control);
      adapter->SetMaxFPSCap(0);
      adapter->SetPackedCaptureLayout(false);
      zarn::rtcproto::ControlPeer peer;
      peer.mutable_desktop_client()->mutable_set_capture_display()->set_max_fps(float(fps));
      control->HandlePeerMessage(peer);
    });

    // Paint from the start so that capture settles before the measured window.
    const auto start = Clock::now();
    const int warmup = kPaintHz;  // one second
    for (int i = 0; i < warmup + seconds * kPaintHz; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(int64_t(i) * 1000000 / kPaintHz));
      {
        std::lock_guard lock(mutex);
        if (i == warmup) measuring = true;
        paints.push_back(Clock::now());
      }
      win32::sim::FillMonitor(0, {0, 0, 64, 64}, 0xFF000000u | uint32_t(i));
    }
    {
      std::lock_guard lock(mutex);
      measuring = false;
    }
    runner->RunSync([&] {
      adapter->Stop();
      adapter.reset();
      control.reset();
    });

    std::lock_guard lock(mutex);
    if (emits.size() < 2) {
      state.SkipWithError("no frames");
      return;
    }
    const double spanS =
        std::chrono::duration<double>(emits.back().first - emits.front().first).count();
    const double rate = double(emits.size() - 1) / spanS;
    std::vector<double> delaysMs;
    std::map<uint32_t, bool> seen;
    for (const auto& [when, shown] : emits) {
      if (!shown || *shown >= paints.size() || seen[*shown]) continue;
      seen[*shown] = true;
      delaysMs.push_back(std::chrono::duration<double, std::milli>(when - paints[*shown]).count());
    }
    // Frames whose pixels cannot be read on the CPU tell no delay: never report one of 0.
    if (delaysMs.empty()) {
      state.SkipWithError("no frame showed a paint");
      return;
    }
    std::nth_element(delaysMs.begin(), delaysMs.begin() + delaysMs.size() / 2, delaysMs.end());
    const double medianMs = delaysMs[delaysMs.size() / 2];
    const double intervalMs = 1000.0 / fps;
    state.counters["requested_fps"] = fps;
    state.counters["emitted_fps"] = rate;
    state.counters["deviation"] = 1.0 + std::fabs(rate / fps - 1.0);
    state.counters["median_delay_ms"] = medianMs;
    state.counters["delay_per_interval"] = medianMs / intervalMs;
  }
}
BENCHMARK(BM_CaptureAt120HzPaints)
    ->Args({30, 5})
    ->Args({60, 5})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string root = (std::filesystem::temp_directory_path() / "zarn-dcap-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  const int rc = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_CaptureAt120HzPaints/30/5", "requested rate", "inline:deviation", 1.01},
       {"BM_CaptureAt120HzPaints/60/5", "requested rate", "inline:deviation", 1.01},
       {"BM_CaptureAt120HzPaints/30/5", "one interval", "inline:delay_per_interval", 1.0},
       {"BM_CaptureAt120HzPaints/60/5", "one interval", "inline:delay_per_interval", 1.0}});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
