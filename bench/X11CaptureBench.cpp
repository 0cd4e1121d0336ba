// The X11 desktop behind the capture stand-ins (ZARN_SIM_DISPLAY=x11), on a private Xvfb.
//
// One shared-memory image read of a 1080p monitor beside one memcpy of the same bytes (target:
// within 3x). Then output duplication of a monitor redrawn every 1/60 s: frames against redraws
// (target: within 1%). And the CPU the duplication's wait costs on a still screen (a thread
// acquiring frames as the desktop duplication capturer does, with its 1 s time-out), beside a
// thread that only sleeps a 60 Hz frame interval at a time over the same 2 s (target: within
// 3x of that sleeper's CPU, as the stand-in still looks at its layout and session files every
// 20 ms while it waits; both printed as the share of a core).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/Dxgi.h"
#include "testing/XvfbDesktop.h"
#include "win32/DisplaySim.h"
#include "win32/internal/X11Desktop.h"

namespace {

constexpr win32::LONG kWidth = 1920;
constexpr win32::LONG kHeight = 1080;

std::unique_ptr<win32::sim::XvfbDesktop> gXvfb;

void BM_XShmGetImage1080p(benchmark::State& state) {
  auto grabber = win32::detail::x11::Grabber::Open(0, 0, kWidth, kHeight);
  if (!grabber) {
    state.SkipWithError("no X11 desktop");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(grabber->Grab());
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
// Wall time: the server does the copy, not this process.
BENCHMARK(BM_XShmGetImage1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(kWidth) * kHeight * 4, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}
BENCHMARK(BM_Memcpy1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

// A device of the first adapter with a duplication of its first output (null when refused).
struct Duplication {
  dx::ComPtr<dx::ID3D11Device> device;
  dx::ComPtr<dx::ID3D11DeviceContext> context;
  dx::ComPtr<dx::IDXGIOutputDuplication> duplication;
};
Duplication Duplicate() {
  Duplication d;
  dx::D3D11CreateDevice(nullptr, dx::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                        dx::D3D11_SDK_VERSION, d.device.GetAddressOf(), nullptr,
                        d.context.GetAddressOf());
  dx::ComPtr<dx::IDXGIDevice> dxgi;
  d.device.As(&dxgi);
  dx::ComPtr<dx::IDXGIAdapter> adapter;
  if (dxgi) dxgi->GetAdapter(adapter.GetAddressOf());
  dx::ComPtr<dx::IDXGIOutput> output;
  if (adapter) adapter->EnumOutputs(0, output.GetAddressOf());
  dx::ComPtr<dx::IDXGIOutput1> output1;
  if (output) output.As(&output1);
  if (!output1 || output1->DuplicateOutput(d.device.Get(), d.duplication.GetAddressOf()) != 0)
    d.duplication = nullptr;
  return d;
}

// Duplication frames while another connection redraws a square 60 times a second.
void BM_DuplicationOfX11At60Hz(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const auto monitor = win32::sim::DisplaySystem().at(0).handle;
  dx::sim::SetAdapters({{dx::LUID{0x2b, 0}, 0x10de, u"Sim GPU", {monitor}}});
  for (auto _ : state) {
    const Duplication d = Duplicate();
    if (!d.duplication) {
      state.SkipWithError("no duplication");
      return;
    }
    dx::IDXGIOutputDuplication* duplication = d.duplication.Get();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> frames{0};
    dx::DXGI_OUTDUPL_FRAME_INFO info{};
    dx::ComPtr<dx::IDXGIResource> resource;
    // The first image shows the monitor as it is; it is no redraw.
    duplication->AcquireNextFrame(1000, &info, resource.GetAddressOf());
    resource.Reset();
    duplication->ReleaseFrame();
    std::thread acquirer([&] {
      while (!stop) {
        dx::DXGI_OUTDUPL_FRAME_INFO i{};
        dx::ComPtr<dx::IDXGIResource> r;
        if (duplication->AcquireNextFrame(50, &i, r.GetAddressOf()) == 0) {
          ++frames;
          r.Reset();
          duplication->ReleaseFrame();
        }
      }
    });
    std::vector<uint32_t> square(64 * 64);
    const int redraws = seconds * 60;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < redraws; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / 60));
      std::fill(square.begin(), square.end(), uint32_t(i * 2654435761u) | 1u);
      gXvfb->PutImage(100, 100, 64, 64, square.data());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    acquirer.join();
    const double ratio = double(frames) / double(redraws);
    state.counters["frames"] = double(frames);
    state.counters["redraws"] = double(redraws);
    state.counters["deviation"] = 1.0 + std::fabs(ratio - 1.0);
  }
}
BENCHMARK(BM_DuplicationOfX11At60Hz)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Runs `wait` on a thread of its own until `seconds` have passed; the share of a core it used.
template <typename Wait>
double IdleCoreShare(int seconds, Wait wait) {
  std::atomic<bool> stop{false};
  double cpu = 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    const double before = ThreadCpuSeconds();
    while (!stop) wait();
    cpu = ThreadCpuSeconds() - before;
  });
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  stop = true;
  waiter.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return cpu / wall;
}

// The duplication's wait on a screen nobody draws on.
void BM_DuplicationIdleX11(benchmark::State& state) {
  const auto monitor = win32::sim::DisplaySystem().at(0).handle;
  dx::sim::SetAdapters({{dx::LUID{0x2b, 0}, 0x10de, u"Sim GPU", {monitor}}});
  const Duplication d = Duplicate();
  if (!d.duplication) {
    state.SkipWithError("no duplication");
    return;
  }
  dx::IDXGIOutputDuplication* duplication = d.duplication.Get();
  dx::DXGI_OUTDUPL_FRAME_INFO info{};
  dx::ComPtr<dx::IDXGIResource> resource;
  duplication->AcquireNextFrame(1000, &info, resource.GetAddressOf());  // the screen as it is
  resource.Reset();
  duplication->ReleaseFrame();
  int64_t frames = 0;
  for (auto _ : state) {
    state.counters["idle_core_share"] = IdleCoreShare(int(state.range(0)), [&] {
      dx::DXGI_OUTDUPL_FRAME_INFO i{};
      dx::ComPtr<dx::IDXGIResource> r;
      if (duplication->AcquireNextFrame(1000, &i, r.GetAddressOf()) == 0) {
        ++frames;
        r.Reset();
        duplication->ReleaseFrame();
      }
    });
  }
  state.counters["frames"] = double(frames);
}
BENCHMARK(BM_DuplicationIdleX11)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The least a capturer paced at 60 frames a second wakes for.
void BM_SleepAtFrameInterval(benchmark::State& state) {
  for (auto _ : state) {
    state.counters["idle_core_share"] = IdleCoreShare(int(state.range(0)), [] {
      std::this_thread::sleep_for(std::chrono::microseconds(1000000 / 60));
    });
  }
}
BENCHMARK(BM_SleepAtFrameInterval)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string root = (std::filesystem::temp_directory_path() / "zarn-x11-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 1;
  ::setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  std::string why;
  gXvfb = win32::sim::XvfbDesktop::Start(kWidth, kHeight, &why);
  if (!gXvfb) {
    std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
    return 1;
  }
  const int rc = zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_XShmGetImage1080p", "BM_Memcpy1080p", "time", 3.0},
       {"BM_DuplicationOfX11At60Hz/5", "redraws", "inline:deviation", 1.01},
       {"BM_DuplicationIdleX11/2", "BM_SleepAtFrameInterval/2", "idle_core_share", 3.0}});
  gXvfb.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
