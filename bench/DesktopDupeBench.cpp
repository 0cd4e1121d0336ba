// The desktop duplication capturer on the DirectX and display stand-ins.
//
// One image of a painted 1080p monitor as the capturer's worker takes it (acquire, process at
// rotation 0 into a pooled output texture, emit) beside the stand-in's own CopyResource of the
// acquired texture into a texture of the same shape (target: within 1.5x). Then the capturer
// itself on a monitor painted at 60 Hz: images per second against the paints (target: within
// 1%), and the median and the largest delay from a paint to its image (reported, target 2 ms).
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
// per second, and the largest delay from a paint to its image.
void BM_DuplicationAt60Hz(benchmark::State& state) {
  const int seconds = int(state.range(0));
  SetOneMonitor();
  auto runner = zarn::ThreadRunnerStdThread::Create("bench_runner", zarn::ThreadPriority::Normal);
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<zarn::TimeVal> images;
    std::vector<zarn::TimeVal> paints;
    {
      zarn::DesktopDupeCapturer capture(log, runner.get());
      capture.frame.connect([&](const auto& buffer) {
        std::lock_guard lock(mutex);
        images.push_back(buffer->GetCaptureTime());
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
        {
          std::lock_guard lock(mutex);
          paints.push_back(zarn::TimeVal::Now());
        }
        win32::sim::FillMonitor(0, {100, 100, 164, 164}, 0xFF000000u | uint32_t(i));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      runner->RunSync([&] { capture.Stop(); });
    }
    std::lock_guard lock(mutex);
    std::vector<double> delaysMs;
    size_t next = 0;
    for (const auto& paint : paints) {
      while (next < images.size() && images[next] < paint) ++next;
      if (next == images.size()) break;
      delaysMs.push_back(double(zarn::TimeVal::Until(images[next], paint).TotalMicroseconds()) /
                         1000.0);
    }
    std::sort(delaysMs.begin(), delaysMs.end());
    const double ratio = double(images.size()) / double(paints.size());
    state.counters["images"] = double(images.size());
    state.counters["paints"] = double(paints.size());
    state.counters["deviation"] = 1.0 + std::fabs(ratio - 1.0);
    // The typical delay shows the image path; the worst also shows the machine's stalls.
    state.counters["median_delay_ms"] = delaysMs.empty() ? 0.0 : delaysMs[delaysMs.size() / 2];
    state.counters["worst_delay_ms"] = delaysMs.empty() ? 0.0 : delaysMs.back();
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
