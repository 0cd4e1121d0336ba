// The desktop duplication capturer on the DirectX and display stand-ins.
//
// One image of a painted 1080p monitor as the capturer's worker takes it (acquire, process at
// rotation 0 into a pooled output texture, emit) beside the stand-in's own CopyResource of the
// acquired texture into a texture of the same shape (target: within 1.5x). Then the capturer
// itself on a monitor painted at 60 Hz: images per second against the paints (target: within
// 1%), and the median and the largest delay from a paint to its image (reported, target 2 ms).
// A paint counts from when the frame buffer holds it, as the platform's compositor would present
// it, and an image from when the capturer emits it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "dx/DxSim.h"
#include "win32/DisplaySim.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/D3D11PixelConverter.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/screencapture/win/DesktopDupeCapturer.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

win32::HMONITOR SetOneMonitor() {
  win32::sim::SetMonitors({{0, 0, kWidth, kHeight, true, 60, {}}});
  const auto monitor = win32::sim::DisplaySystem()[0].handle;
  dx::sim::SetAdapters({{dx::LUID{0x2b, 0}, 0x10de, u"Sim GPU", {monitor}}});
  win32::sim::FillMonitor(0, {0, 0, kWidth, kHeight}, 0xFF336699);
  return monitor;
}

struct Duplicated {
  zarn::DxgiAdapterManager::AdapterDevice entry;
  dx::ComPtr<dx::IDXGIOutputDuplication> duplication;
};

Duplicated Duplicate(const zarn::LogComponentPtr& log, win32::HMONITOR monitor) {
  zarn::DxgiAdapterManager manager(log);
  Duplicated d{*manager.GetAdapterDeviceForMonitor(monitor), {}};
  dx::ComPtr<dx::IDXGIDevice> dxgi;
  d.entry.device.As(&dxgi);
  dx::ComPtr<dx::IDXGIAdapter> adapter;
  dxgi->GetAdapter(adapter.GetAddressOf());
  dx::ComPtr<dx::IDXGIOutput> output;
  adapter->EnumOutputs(0, output.GetAddressOf());
  dx::ComPtr<dx::IDXGIOutput1> output1;
  output.As(&output1);
  output1->DuplicateOutput(d.entry.device.Get(), d.duplication.GetAddressOf());
  return d;
}

void BM_DuplicationImage1080p(benchmark::State& state) {
  const auto monitor = SetOneMonitor();
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  auto d = Duplicate(log, monitor);
  zarn::D3D11PixelConverter converter(log);
  converter.Init(d.entry.device.Get());
  zarn::PooledStorageFactory<zarn::DXBitmapFactory> outputs(log);
  outputs.Inner().SetDevice(d.entry.device.Get());
  auto& desc = outputs.Inner().textureDescription;
  desc = {0,
          0,
          1,
          1,
          dx::DXGI_FORMAT_UNKNOWN,
          {1, 0},
          dx::D3D11_USAGE_DEFAULT,
          0xA8,
          0,
          dx::D3D11_RESOURCE_MISC_SHARED};
  int64_t images = 0;
  for (auto _ : state) {
    // The paint is the desktop's work, not the capturer's.
    state.PauseTiming();
    win32::sim::FillMonitor(0, {0, 0, 64, 64}, 0xFF000000u | uint32_t(images));
    state.ResumeTiming();
    dx::DXGI_OUTDUPL_FRAME_INFO info{};
    dx::ComPtr<dx::IDXGIResource> resource;
    if (dx::FAILED(d.duplication->AcquireNextFrame(1000, &info, resource.GetAddressOf()))) {
      state.SkipWithError("no image");
      return;
    }
    dx::ComPtr<dx::ID3D11Texture2D> texture;
    resource.As(&texture);
    dx::DXGI_OUTDUPL_DESC dupDesc{};
    d.duplication->GetDesc(&dupDesc);
    auto buffer = std::make_shared<zarn::DesktopDupeCaptureBuffer>(log, log);
    if (buffer->Process(texture.Get(), &converter, nullptr, outputs, dupDesc, info,
                        d.duplication.Get(), zarn::TimeVal::Now(), {kWidth, kHeight},
                        {0, 0, kWidth, kHeight}, "0"))
      benchmark::DoNotOptimize(buffer->GetFrame());
    d.duplication->ReleaseFrame();
    ++images;
  }
  state.SetItemsProcessed(images);
}
BENCHMARK(BM_DuplicationImage1080p)->Unit(benchmark::kMillisecond);

void BM_CopyResource1080p(benchmark::State& state) {
  const auto monitor = SetOneMonitor();
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  auto d = Duplicate(log, monitor);
  dx::DXGI_OUTDUPL_FRAME_INFO info{};
  dx::ComPtr<dx::IDXGIResource> resource;
  d.duplication->AcquireNextFrame(1000, &info, resource.GetAddressOf());
  dx::ComPtr<dx::ID3D11Texture2D> texture;
  resource.As(&texture);
  dx::D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  dx::ComPtr<dx::ID3D11Texture2D> copy;
  d.entry.device->CreateTexture2D(&desc, nullptr, copy.GetAddressOf());
  int64_t images = 0;
  for (auto _ : state) {
    d.entry.context->CopyResource(copy.Get(), texture.Get());
    ++images;
  }
  d.duplication->ReleaseFrame();
  state.SetItemsProcessed(images);
}
BENCHMARK(BM_CopyResource1080p)->Unit(benchmark::kMillisecond);

// The capturer on a monitor painted every 1/60 s for `seconds`: images per second over paints
// per second, and the largest delay from a paint to its image. Each paint is stamped before and
// after its fill: its image is the first acquired after it began, and its delay runs from the end
// of the fill to the image's emission, so that the painter's own time (or its being preempted)
// is not counted. An image emitted before the painter's second stamp counts 0.
void BM_DuplicationAt60Hz(benchmark::State& state) {
  const int seconds = int(state.range(0));
  SetOneMonitor();
  auto runner = zarn::ThreadRunnerStdThread::Create("bench_runner", zarn::ThreadPriority::Normal);
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  for (auto _ : state) {
    std::mutex mutex;
    // When each image was stamped (after its acquisition) and emitted (after processing).
    std::vector<std::pair<zarn::TimeVal, zarn::TimeVal>> images;
    struct Paint {
      zarn::TimeVal begun, painted;
    };
    std::vector<Paint> paints;
    {
      zarn::DesktopDupeCapturer capture(log, runner.get());
      capture.frame.connect([&](const auto& buffer) {
        std::lock_guard lock(mutex);
        images.emplace_back(buffer->GetCaptureTime(), zarn::TimeVal::Now());
      });
      runner->RunSync([&] { capture.Start("", false, zarn::PixelFormat::RGBA, {}); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first image
      {
        std::lock_guard lock(mutex);
        images.clear();
      }
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < seconds * 60; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / 60));
        const auto begun = zarn::TimeVal::Now();
        win32::sim::FillMonitor(0, {100, 100, 164, 164}, 0xFF000000u | uint32_t(i));
        const auto painted = zarn::TimeVal::Now();
        std::lock_guard lock(mutex);
        paints.push_back({begun, painted});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      runner->RunSync([&] { capture.Stop(); });
    }
    std::lock_guard lock(mutex);
    std::vector<double> delaysMs;
    // The same from the start of each paint's fill, for comparison with earlier runs.
    std::vector<double> fromBegunMs;
    size_t next = 0;
    const auto ms = [](zarn::TimeVal to, zarn::TimeVal from) {
      return double(zarn::TimeVal::Until(to, from).TotalMicroseconds()) / 1000.0;
    };
    double processingMs = 0;
    for (const auto& [captured, emitted] : images)
      processingMs = std::max(processingMs, ms(emitted, captured));
    for (const auto& paint : paints) {
      while (next < images.size() && images[next].first < paint.begun) ++next;
      if (next == images.size()) break;
      delaysMs.push_back(ms(images[next].second, paint.painted));
      fromBegunMs.push_back(ms(images[next].second, paint.begun));
    }
    std::sort(delaysMs.begin(), delaysMs.end());
    std::sort(fromBegunMs.begin(), fromBegunMs.end());
    const double ratio = double(images.size()) / double(paints.size());
    state.counters["images"] = double(images.size());
    state.counters["paints"] = double(paints.size());
    state.counters["deviation"] = 1.0 + std::fabs(ratio - 1.0);
    // The typical delay shows the image path; the worst also shows the machine's stalls.
    state.counters["median_delay_ms"] = delaysMs.empty() ? 0.0 : delaysMs[delaysMs.size() / 2];
    state.counters["worst_delay_ms"] = delaysMs.empty() ? 0.0 : delaysMs.back();
    // The part of a delay that is the capturer's processing after the acquisition.
    state.counters["worst_processing_ms"] = processingMs;
    state.counters["worst_from_fill_start_ms"] = fromBegunMs.empty() ? 0.0 : fromBegunMs.back();
  }
}
BENCHMARK(BM_DuplicationAt60Hz)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string root = (std::filesystem::temp_directory_path() / "zarn-dd-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  zarn::InitDirectX();
  const int rc =
      zarn::bench::RunWithRatios(argc, argv,
                                 {{"BM_DuplicationImage1080p", "BM_CopyResource1080p", "time", 1.5},
                                  {"BM_DuplicationAt60Hz/5", "paints", "inline:deviation", 1.01}},
                                 {"--benchmark_repetitions=5"});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
