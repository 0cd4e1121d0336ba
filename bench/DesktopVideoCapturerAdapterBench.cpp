// The desktop proxy's video source end to end on the display and graphics-card stand-ins: a 1080p
// monitor painted at 120 Hz (each paint a corner square of a colour of its own), the adapter with
// the real capturer front (desktop duplication, frames as GPU textures), capture control and hub,
// the viewer asking first 30 and then 60 frames per second. Measured against the request itself:
// the emitted rate within 1 % of it, and the median delay from a paint to the frame that first
// shows it (read back from the texture) under one interval of the requested rate.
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
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "dx/DxSim.h"
#include "win32/DisplaySim.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"
#include "zarn/protocol/rtc/screencapture/desktop/DesktopVideoCapturerAdapter.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/trace/perfetto/PerfTracer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int kPaintHz = 120;

// The first pixel of a frame's texture, read back through a 1x1 staging texture of its format
// (a copy of the whole texture on the emitting thread would slow the pipeline being measured).
// The pixel's low 24 bits are the paint's number.
std::optional<uint32_t> FirstPixelOfTexture(
    const std::shared_ptr<zarn::BitmapStorageInterface>& storage) {
  const auto texture = std::static_pointer_cast<zarn::DXBitmapStorage>(
      zarn::BitmapStorageInterface::GetDXBitmapStorage(storage));
  if (!texture || texture->GetTextures().empty() || !texture->Device()) return std::nullopt;
  dx::D3D11_TEXTURE2D_DESC desc = texture->Descriptions()[0];
  if (desc.Format != dx::DXGI_FORMAT_B8G8R8A8_UNORM &&
      desc.Format != dx::DXGI_FORMAT_R8G8B8A8_UNORM)
    return std::nullopt;
  desc.Width = desc.Height = 1;
  desc.Usage = dx::D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = dx::D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  dx::ComPtr<dx::ID3D11Texture2D> staging;
  if (dx::FAILED(texture->Device()->CreateTexture2D(&desc, nullptr, staging.GetAddressOf())))
    return std::nullopt;
  dx::ComPtr<dx::ID3D11DeviceContext> context;
  texture->Device()->GetImmediateContext(context.GetAddressOf());
  const dx::D3D11_BOX corner{0, 0, 0, 1, 1, 1};
  context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, texture->GetTextures()[0].Get(), 0,
                                 &corner);
  dx::D3D11_MAPPED_SUBRESOURCE mapped{};
  if (dx::FAILED(context->Map(staging.Get(), 0, dx::D3D11_MAP_READ, 0, &mapped)))
    return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(mapped.pData);
  const uint32_t number = desc.Format == dx::DXGI_FORMAT_B8G8R8A8_UNORM
                              ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                              : uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16;
  context->Unmap(staging.Get(), 0);
  return number;
}

// The paint a frame shows: that of the first pixel of its first screen.
std::optional<uint32_t> PaintShown(const zarn::BitmapBuffer& frame) {
  auto* storage = dynamic_cast<zarn::CompositedScreenCaptureStorage*>(frame.GetStorage().get());
  if (!storage) return std::nullopt;
  for (const auto& [id, screen] : storage->GetScreenFrames())
    if (const auto shown = FirstPixelOfTexture(screen.GetStorage())) return shown;
  return std::nullopt;
}

// The adapter's own once-a-second report of the buffers the front delivered ("Capture Rate:
// NNx(min,avg,max)"): the captured rate beside the emitted one tells a capturer that falls behind
// from pacing that loses frames.
class CaptureRateSink : public zarn::Logger::LogSink {
 public:
  void Write(const zarn::Logger::LogEntry& entry) override {
    constexpr std::string_view kPrefix = "Capture Rate: ";
    const std::string_view text = entry.Message();
    if (entry.component.find("rtc_dcap_capstat") == std::string::npos ||
        text.substr(0, kPrefix.size()) != kPrefix)
      return;
    const int count = std::atoi(std::string(text.substr(kPrefix.size())).c_str());
    std::lock_guard lock(mutex_);
    if (counting_) {
      buffers_ += count;
      ++reports_;
    }
  }
  void Count(bool on) {
    std::lock_guard lock(mutex_);
    counting_ = on;
  }
  // Buffers per second over the reports counted; 0 without one.
  double Rate() {
    std::lock_guard lock(mutex_);
    return reports_ ? double(buffers_) / double(reports_) : 0.0;
  }

 private:
  std::mutex mutex_;
  bool counting_ = false;
  int64_t buffers_ = 0;
  int64_t reports_ = 0;
};

// The viewer asks for `state.range(0)` frames per second for `state.range(1)` seconds.
void BM_CaptureAt120HzPaints(benchmark::State& state) {
  const double fps = double(state.range(0));
  const int seconds = int(state.range(1));
  // The monitor is an output of the stand-in graphics card, so the front duplicates it.
  win32::sim::SetMonitors({{0, 0, kWidth, kHeight, true, kPaintHz, {}}});
  dx::sim::SetAdapters(
      {{dx::LUID{0x2b, 0}, 0x10de, u"Sim GPU", {win32::sim::DisplaySystem()[0].handle}}});
  win32::sim::FillMonitor(0, {0, 0, kWidth, kHeight}, 0xFF000000u);
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  auto rates = std::make_shared<CaptureRateSink>();
  zarn::Logger::Instance()->SetSinks({rates});
  zarn::Logger::Instance()->ApplyRegexRules(
      {{std::regex("rtc_dcap_capstat"), zarn::Logger::Debug}});
  // The desktop proxy's RTC thread, which the adapter runs on there, at the priority the proxy
  // gives it: at normal priority a busy machine held the captured images back on their way to
  // the governor by up to 290 ms, bunched, and the slots between sent nothing.
  auto runner = zarn::ThreadRunnerStdThread::Create("bench_capture", zarn::ThreadPriority::Highest);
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

    // Paint from the start so that capture settles before the measured window. The paints stand
    // for a display's refresh, which no load on the machine delays: at normal priority a busy
    // machine held them back by up to 150 ms, and a frame that is never painted is never sent.
    zarn::SetThreadPriority(zarn::CurrentThreadId(), zarn::ThreadPriority::TimeCritical);
    const auto start = Clock::now();
    // Two seconds: the capturer's pool of output textures grows over the first frames, and each
    // new texture of this size took the stand-in graphics card up to a third of a second.
    const int warmup = 2 * kPaintHz;
    for (int i = 0; i < warmup + seconds * kPaintHz; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(int64_t(i) * 1000000 / kPaintHz));
      {
        std::lock_guard lock(mutex);
        if (i == warmup) measuring = true;
        paints.push_back(Clock::now());
      }
      if (i == warmup) rates->Count(true);
      win32::sim::FillMonitor(0, {0, 0, 64, 64}, 0xFF000000u | uint32_t(i));
    }
    {
      std::lock_guard lock(mutex);
      measuring = false;
    }
    rates->Count(false);
    zarn::SetThreadPriority(zarn::CurrentThreadId(), zarn::ThreadPriority::Normal);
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
    state.counters["captured_fps"] = rates->Rate();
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
  // The stand-in monitors' pixels live in files of the stand-in root, mapped by the painter and
  // by the duplication worker: in memory (tmpfs), where there is one, no disk write-back of those
  // pages enters the measurement.
  std::error_code shm;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", shm)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string root = (base / "zarn-dcap-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  zarn::InitDirectX();
  // With ZARN_BENCH_PERF_TRACE=<file>, the run's trace points go to that file (JSON trace
  // events): where a capture waits or is lost.
  const char* tracePath = std::getenv("ZARN_BENCH_PERF_TRACE");
  if (tracePath && *tracePath) zarn::PerfTracer::Instance().Start();
  const int rc = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_CaptureAt120HzPaints/30/5", "requested rate", "inline:deviation", 1.01},
       {"BM_CaptureAt120HzPaints/60/5", "requested rate", "inline:deviation", 1.01},
       {"BM_CaptureAt120HzPaints/30/5", "one interval", "inline:delay_per_interval", 1.0},
       {"BM_CaptureAt120HzPaints/60/5", "one interval", "inline:delay_per_interval", 1.0}});
  if (tracePath && *tracePath) zarn::PerfTracer::Instance().WriteTrace(tracePath);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
