// The GDI capturer's cost and pacing on the display stand-in.
//
// One capture pass over an unchanged 1080p screen (the copy out of the monitor's frame buffer
// into a DIB section, then the tile hashes) beside one memcpy of the same bytes plus one XXH64
// of the whole buffer, the least any change detection over a copied frame costs (target: within
// 1.3x). Then the capturer itself at 30 and 60 frames a second on a screen painted without
// pause (a small square every millisecond): the mean interval between buffers against the requested
// one (target: within 1%).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "win32/DisplaySim.h"
#include "win32/Gdi.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/protocol/rtc/screencapture/win/GdiScreenCapture.h"
#include "zarn/protocol/rtc/screencapture/win/TileChangeTracker.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

void PaintNoise(uint32_t seed) {
  win32::sim::PaintMonitor(0,
                           [seed](const win32::sim::MonitorPixels& p) {
                             for (win32::LONG y = 0; y < p.height; ++y) {
                               auto* row = reinterpret_cast<uint32_t*>(p.data + y * p.stride);
                               for (win32::LONG x = 0; x < p.width; ++x)
                                 row[x] = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) << 8) ^ seed;
                             }
                           },
                           {{0, 0, kWidth, kHeight}});
}

void SetOneMonitor() {
  win32::sim::SetMonitors({{0, 0, kWidth, kHeight, true, 60, {}}});
  PaintNoise(1);
}

void BM_GdiPassUnchanged1080p(benchmark::State& state) {
  SetOneMonitor();
  win32::HDC display = win32::CreateDCW(u"\\\\.\\DISPLAY1", nullptr, nullptr, nullptr);
  win32::HDC memory = win32::CreateCompatibleDC(display);
  win32::BITMAPINFO info{};
  info.bmiHeader = {
      sizeof(win32::BITMAPINFOHEADER), kWidth, -kHeight, 1, 32, win32::BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  win32::HBITMAP bitmap =
      win32::CreateDIBSection(nullptr, &info, win32::DIB_RGB_COLORS, &bits, nullptr, 0);
  zarn::TileChangeTracker tracker;
  auto pass = [&] {
    const win32::HGDIOBJ previous = win32::SelectObject(memory, bitmap);
    win32::BitBlt(memory, 0, 0, kWidth, kHeight, display, 0, 0, win32::SRCCOPY | win32::CAPTUREBLT);
    win32::SelectObject(memory, previous);
    return tracker.FindChangedRects(static_cast<uint8_t*>(bits), int64_t{kWidth} * 4,
                                    {kWidth, kHeight});
  };
  pass();
  for (auto _ : state) {
    auto rects = pass();
    if (!rects.empty()) state.SkipWithError("an unchanged screen reported changes");
    benchmark::DoNotOptimize(rects.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
  win32::DeleteDC(memory);
  win32::DeleteDC(display);
  win32::DeleteObject(bitmap);
}
BENCHMARK(BM_GdiPassUnchanged1080p);

void BM_MemcpyAndXxh64_1080p(benchmark::State& state) {
  const size_t bytes = size_t(kWidth) * kHeight * 4;
  std::vector<uint8_t> source(bytes), target(bytes);
  for (size_t i = 0; i < bytes; ++i) source[i] = uint8_t(i * 131);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(XXH64(target.data(), bytes, 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyAndXxh64_1080p);

// The capturer at `fps` while another thread keeps painting: the mean distance between the
// capture times of consecutive buffers, over `frames` buffers.
void BM_GdiPacing(benchmark::State& state) {
  const float fps = float(state.range(0));
  const int frames = int(state.range(1));
  SetOneMonitor();
  auto runner = zarn::ThreadRunnerStdThread::Create("bench_runner", zarn::ThreadPriority::Normal);
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<zarn::TimeVal> times;
    std::atomic<bool> painting{true};
    // A small square changes about every millisecond, so that every pass finds a change.
    std::thread painter([&] {
      for (uint32_t colour = 2; painting.load(); ++colour) {
        win32::sim::FillMonitor(0, {100, 100, 164, 164}, 0xFF000000u | colour);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    {
      zarn::GdiScreenCapture capture(log, runner.get());
      capture.SetMaxFrameRate(fps);
      capture.frame.connect([&](const auto& buffer) {
        std::lock_guard lock(mutex);
        times.push_back(buffer->GetCaptureTime());
        done.notify_all();
      });
      runner->RunSync([&] { capture.Start("", false, zarn::PixelFormat::RGBA, {}); });
      std::unique_lock lock(mutex);
      done.wait_for(lock, std::chrono::seconds(30), [&] { return int(times.size()) > frames; });
      lock.unlock();
      runner->RunSync([&] { capture.Stop(); });
    }
    painting.store(false);
    painter.join();
    if (int(times.size()) <= frames) {
      state.SkipWithError("too few buffers");
      return;
    }
    const double spanUs =
        double(times[size_t(frames)].TotalMicroseconds()) - double(times[0].TotalMicroseconds());
    const double meanUs = spanUs / frames;
    const double requestedUs = double(int64_t(1000000.0f / fps));
    state.counters["mean_interval_us"] = meanUs;
    state.counters["requested_us"] = requestedUs;
    state.counters["ratio"] = meanUs / requestedUs;
    state.counters["deviation"] = 1.0 + std::fabs(meanUs / requestedUs - 1.0);
  }
}
// Five seconds each: the jitter of the first and last capture then weighs little in the mean.
BENCHMARK(BM_GdiPacing)
    ->Args({30, 150})
    ->Args({60, 300})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The stand-in's display system lives under a private root for this run.
  std::string root = (std::filesystem::temp_directory_path() / "zarn-gdi-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  const int rc = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_GdiPassUnchanged1080p", "BM_MemcpyAndXxh64_1080p", "time", 1.3},
       {"BM_GdiPacing/30/150", "requested interval", "inline:deviation", 1.01},
       {"BM_GdiPacing/60/300", "requested interval", "inline:deviation", 1.01}},
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
