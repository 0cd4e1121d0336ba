// The capture side of a frame, each beside the reference a peer would use, in the same run:
// - two 1080p 32-bit BGRA screens composed into one I420 frame, beside libyuv ARGBToI420 of both
//   screens in turn (at most 0.7x with two or more cores: the screens convert side by side);
// - the same with 1 % of each screen changed, beside the full composition (at most 5 %);
// - the frame rate governor on the real clock, buffers at 120 per second, limited to 30 and then
//   60: the mean send interval within 0.5 % of the requested one and the 99th-percentile
//   deviation of single intervals from it under 2 ms;
// - a frame trace point while no sink is registered, beside an empty function call (within
//   1.2x).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/FrameTracer.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositorCPU.h"
#include "zarn/protocol/rtc/screencapture/FrameRateGovernor.h"

namespace {

using zarn::PixelFormat;

constexpr zarn::Size kScreen{1920, 1080};

std::shared_ptr<zarn::AllocatedMemoryBackedFrame> RandomBgra() {
  auto frame = zarn::AllocatedMemoryBackedFrame::Create(PixelFormat::BGRA, kScreen, {});
  std::mt19937 random(7);
  auto* block = const_cast<uint8_t*>(frame->Block());
  for (size_t i = 0; i < frame->BlockSize(); ++i) block[i] = static_cast<uint8_t>(random());
  return frame;
}

// One captured screen that reports the same picture and changed region on every ingest.
class BenchScreen : public zarn::ScreenCapture::ScreenCaptureBuffer {
 public:
  BenchScreen(std::string id, int32_t x, zarn::BitmapBuffer frame, zarn::Rect dirty)
      : id_(std::move(id)), x_(x), frame_(std::move(frame)), dirty_(dirty) {}
  zarn::Size GetSize() const override { return kScreen; }
  zarn::Size GetExtent() const override { return {kScreen.width * 2, kScreen.height}; }
  std::string GetScreenId() const override { return id_; }
  std::pair<int32_t, int32_t> GetOrigin() const override { return {x_, 0}; }
  std::vector<zarn::Rect> GetDirtyRects() const override { return {dirty_}; }
  std::optional<zarn::BitmapBuffer> GetFrame() const override { return frame_; }

 private:
  std::string id_;
  int32_t x_;
  zarn::BitmapBuffer frame_;
  zarn::Rect dirty_;
};

void TwoScreensPixels(benchmark::State& state) {
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kScreen.width * kScreen.height);
}

// Both screens in turn into one I420 frame of the desktop, straight through libyuv.
void BM_LibyuvTwoScreensToI420(benchmark::State& state) {
  const auto left = RandomBgra(), right = RandomBgra();
  auto out = zarn::AllocatedMemoryBackedFrame::Create(
      PixelFormat::I420, {kScreen.width * 2, kScreen.height}, {128, 128});
  const zarn::I420Access& d = *out->GetI420Access();
  for (auto _ : state) {
    int32_t x = 0;
    for (const auto& screen : {left, right}) {
      const zarn::ARGB8Access& s = *screen->GetARGB8Access();
      libyuv::ARGBToI420(s.Data(), int(s.Stride()), d.DataY() + x, int(d.StrideY()),
                         d.DataU() + x / 2, int(d.StrideU()), d.DataV() + x / 2, int(d.StrideV()),
                         kScreen.width, kScreen.height);
      x += kScreen.width;
    }
    benchmark::ClobberMemory();
  }
  TwoScreensPixels(state);
}
BENCHMARK(BM_LibyuvTwoScreensToI420)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU compositor with both screens changed in `dirty` (screen coordinates) on every frame.
void Compose(benchmark::State& state, zarn::Rect dirty) {
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  zarn::CaptureCompositor capture(log);
  zarn::CaptureCompositorCPU cpu(log);
  zarn::CPUMemoryBitmapStorageFactory factory;
  zarn::BitmapBuffer output;
  zarn::ComposeStats stats;
  const zarn::BitmapBuffer left(RandomBgra()), right(RandomBgra());
  auto ingest = [&] {
    capture.Ingest(std::make_shared<BenchScreen>("0", 0, left, dirty));
    capture.Ingest(std::make_shared<BenchScreen>("1", kScreen.width, right, dirty));
  };
  // The session makes the composited frame on its control runner; the encoder only composes.
  auto frame = [&] {
    return std::static_pointer_cast<zarn::CompositedScreenCaptureStorage>(
        capture.MakeComposedFrame().frame.GetStorage());
  };
  ingest();
  cpu.Compose(frame(), output, factory, stats);  // allocates the output once
  for (auto _ : state) {
    state.PauseTiming();
    ingest();
    const auto storage = frame();
    state.ResumeTiming();
    benchmark::DoNotOptimize(cpu.Compose(storage, output, factory, stats));
  }
  TwoScreensPixels(state);
}
void BM_ComposeTwoScreens(benchmark::State& state) {
  Compose(state, {0, 0, kScreen.width, kScreen.height});
}
// 1 % of each screen: a tenth of its width and of its height.
void BM_ComposeTwoScreensOnePercent(benchmark::State& state) {
  Compose(state, {800, 400, kScreen.width / 10, kScreen.height / 10});
}
BENCHMARK(BM_ComposeTwoScreens)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComposeTwoScreensOnePercent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 99th percentile of how far single intervals between `times` lie from `expectedUs`.
double P99Deviation(const std::vector<zarn::TimeVal>& times, double expectedUs) {
  std::vector<double> deviations;
  for (size_t i = 1; i < times.size(); ++i) {
    const double interval =
        double(times[i].TotalMicroseconds()) - double(times[i - 1].TotalMicroseconds());
    deviations.push_back(std::fabs(interval - expectedUs));
  }
  if (deviations.empty()) return 0;
  std::sort(deviations.begin(), deviations.end());
  return deviations[std::min(deviations.size() - 1, deviations.size() * 99 / 100)];
}

// Buffers at 120 per second on the real clock for `seconds`, limited to `fps`.
void BM_GovernorPacing(benchmark::State& state) {
  const double fps = double(state.range(0));
  const auto seconds = std::chrono::seconds(state.range(1));
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<zarn::TimeVal> sends;
    std::vector<zarn::TimeVal> arrivals;
    {
      zarn::FrameRateGovernor governor(log);
      auto connection = governor.SendSignal.connect([&] {
        std::lock_guard lock(mutex);
        sends.push_back(zarn::TimeVal::Now());
      });
      governor.SetMaxFPS(fps);
      governor.SetSendFrames(true);
      const auto start = std::chrono::steady_clock::now();
      const auto period = std::chrono::microseconds(8333);
      for (auto at = start; at - start < seconds; at += period) {
        std::this_thread::sleep_until(at);
        arrivals.push_back(zarn::TimeVal::Now());
        governor.OnFrameCaptured();
      }
    }
    std::lock_guard lock(mutex);
    if (sends.size() < 10) {
      state.SkipWithError("too few sends");
      return;
    }
    const double requestedUs =
        double(uint64_t(1e9 / fps) / 1000u);  // the interval as the governor keeps it
    const double meanUs =
        (double(sends.back().TotalMicroseconds()) - double(sends.front().TotalMicroseconds())) /
        double(sends.size() - 1);
    const double p99 = P99Deviation(sends, requestedUs);
    // How late the feeding thread itself woke: the machine's own timer jitter in this run.
    state.counters["arrival_p99_deviation_ms"] = P99Deviation(arrivals, 8333.0) / 1000.0;
    state.counters["mean_interval_us"] = meanUs;
    state.counters["requested_us"] = requestedUs;
    state.counters["deviation"] = 1.0 + std::fabs(meanUs / requestedUs - 1.0);
    state.counters["p99_deviation_ms"] = p99 / 1000.0;
  }
}
BENCHMARK(BM_GovernorPacing)
    ->Args({30, 5})
    ->Args({60, 5})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

[[gnu::noinline]] void EmptyCall(const zarn::BitmapBuffer* frame) {
  benchmark::DoNotOptimize(frame);
}
void BM_EmptyCall(benchmark::State& state) {
  const zarn::BitmapBuffer frame;
  for (auto _ : state) EmptyCall(&frame);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EmptyCall);

// A trace point as the compositor writes it; no sink is registered in this program.
[[gnu::noinline]] void TracePoint(const zarn::BitmapBuffer* frame) {
  if (zarn::FrameTracer::HasSinks()) {
    zarn::FrameTracer::Instance().Trace(zarn::FrameTraceStage::CompositorOutput, *frame, {"cpu"});
  }
  benchmark::DoNotOptimize(frame);
}
void BM_TracePointWithoutSinks(benchmark::State& state) {
  const zarn::BitmapBuffer frame;
  for (auto _ : state) TracePoint(&frame);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TracePointWithoutSinks);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_ComposeTwoScreens", "BM_LibyuvTwoScreensToI420", "time",
        std::thread::hardware_concurrency() >= 2 ? 0.7 : 0},
       {"BM_ComposeTwoScreensOnePercent", "BM_ComposeTwoScreens", "time", 0.05},
       {"BM_GovernorPacing/30/5", "requested interval", "inline:deviation", 1.005},
       {"BM_GovernorPacing/60/5", "requested interval", "inline:deviation", 1.005},
       {"BM_GovernorPacing/30/5", "2 ms", "inline:p99_deviation_ms", 2.0},
       {"BM_GovernorPacing/60/5", "2 ms", "inline:p99_deviation_ms", 2.0},
       {"BM_TracePointWithoutSinks", "BM_EmptyCall", "time", 1.2}},
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
