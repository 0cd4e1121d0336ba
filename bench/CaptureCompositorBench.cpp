// The capture side of a frame, each beside the reference a peer would use, in the same run:
// - two 1080p 32-bit BGRA screens composed into one I420 frame, beside libyuv ARGBToI420 of both
//   screens side by side on two threads, as the compositor converts them on its pool's threads,
//   by the CPU time of the whole process (the wall clock would credit either with its second
//   core): at most 1x, the same work for no more CPU; and, printed, beside libyuv converting the
//   screens in turn on one thread;
// - the same with 1 % of each screen changed, beside the full composition (at most 5 %);
// - the frame rate governor on the real clock, buffers at 120 per second, limited to 30 and then
//   60: the mean send interval within 0.5 % of the requested one and the 99th-percentile
//   deviation of the sends from the ideal capture grid under 2 ms, fed from a thread at the
//   capturers' own priority; and the governor alone, sending duplicates: the same two limits
//   against its own grid; and how long a buffer's hand-over to the governor takes beside a bare
//   futex wake-up (printed);
// - a frame trace point while no sink is registered, beside an empty function call (within
//   1.2x).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "zarn/base/ThreadPriority.h"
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
BENCHMARK(BM_LibyuvTwoScreensToI420)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same conversions side by side, as the compositor makes them: the right screen on a second
// thread woken for each frame (a futex), the left on the calling thread, which then waits for
// the second. Two cores reading and writing at once share the memory bandwidth and, on a
// machine with simultaneous multithreading, perhaps one core, and the hand-over costs a wake-up:
// what any compositor that converts its screens in parallel pays beside one converting in turn.
void BM_LibyuvTwoScreensSideBySide(benchmark::State& state) {
  const auto left = RandomBgra(), right = RandomBgra();
  auto out = zarn::AllocatedMemoryBackedFrame::Create(
      PixelFormat::I420, {kScreen.width * 2, kScreen.height}, {128, 128});
  const zarn::I420Access& d = *out->GetI420Access();
  const auto convert = [&](const zarn::AllocatedMemoryBackedFrame& screen, int32_t x) {
    const zarn::ARGB8Access& s = *screen.GetARGB8Access();
    libyuv::ARGBToI420(s.Data(), int(s.Stride()), d.DataY() + x, int(d.StrideY()),
                       d.DataU() + x / 2, int(d.StrideU()), d.DataV() + x / 2, int(d.StrideV()),
                       kScreen.width, kScreen.height);
  };
  // The frame last asked of the second thread, and the last one it finished.
  std::atomic<uint32_t> asked{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread second([&] {
    uint32_t seen = 0;
    for (;;) {
      asked.wait(seen);
      seen = asked.load();
      if (stop) return;
      convert(*right, kScreen.width);
      done.store(seen);
      done.notify_one();
    }
  });
  uint32_t frame = 0;
  for (auto _ : state) {
    asked.store(++frame);
    asked.notify_one();
    convert(*left, 0);
    for (uint32_t now = done.load(); now != frame; now = done.load()) done.wait(now);
    benchmark::ClobberMemory();
  }
  stop = true;
  asked.store(++frame);
  asked.notify_one();
  second.join();
  TwoScreensPixels(state);
}
BENCHMARK(BM_LibyuvTwoScreensSideBySide)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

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
BENCHMARK(BM_ComposeTwoScreens)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ComposeTwoScreensOnePercent)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

double P99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

double Us(const zarn::TimeVal& t) { return double(t.TotalMicroseconds()); }

// The 99th percentile of how far single intervals between `times` lie from `expectedUs`.
double P99IntervalDeviation(const std::vector<zarn::TimeVal>& times, double expectedUs) {
  std::vector<double> deviations;
  for (size_t i = 1; i < times.size(); ++i)
    deviations.push_back(std::fabs(Us(times[i]) - Us(times[i - 1]) - expectedUs));
  return P99(deviations);
}

// The 99th percentile of how far each of `times` lies from the nearest point of the grid
// `originUs` + k * `stepUs`.
double P99GridDeviation(const std::vector<zarn::TimeVal>& times, double originUs, double stepUs) {
  std::vector<double> deviations;
  for (const auto& t : times) {
    const double offset = std::fmod(Us(t) - originUs, stepUs);
    deviations.push_back(std::min(offset, stepUs - offset));
  }
  return P99(deviations);
}

// The interval as the governor keeps it: whole microseconds.
double RequestedUs(double fps) { return double(uint64_t(1e9 / fps) / 1000u); }

// Sets the mean send interval counters of `times` against `requestedUs`. False, with the run
// skipped, when there are too few sends to judge.
bool SetMeanIntervalCounters(benchmark::State& state, const std::vector<zarn::TimeVal>& times,
                             double requestedUs) {
  if (times.size() < 10) {
    state.SkipWithError("too few sends");
    return false;
  }
  const double meanUs = (Us(times.back()) - Us(times.front())) / double(times.size() - 1);
  state.counters["mean_interval_us"] = meanUs;
  state.counters["requested_us"] = requestedUs;
  state.counters["deviation"] = 1.0 + std::fabs(meanUs / requestedUs - 1.0);
  return true;
}

// A governor limited to `fps` with sending on, handed to `drive`; the times of its sends once it
// is gone.
std::vector<zarn::TimeVal> RecordSends(double fps,
                                       const std::function<void(zarn::FrameRateGovernor&)>& drive) {
  const auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  std::mutex mutex;
  std::vector<zarn::TimeVal> sends;
  {
    zarn::FrameRateGovernor governor(log);
    auto connection = governor.SendSignal.connect([&] {
      std::lock_guard lock(mutex);
      sends.push_back(zarn::TimeVal::Now());
    });
    governor.SetMaxFPS(fps);
    governor.SetSendFrames(true);
    drive(governor);
  }
  std::lock_guard lock(mutex);
  return sends;
}

// Limits 30 and then 60 frames per second, 5 s each on the real clock.
void PacingRuns(benchmark::internal::Benchmark* b) {
  b->Args({30, 5})->Args({60, 5})->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(
      benchmark::kMillisecond);
}

// Runs `body` on a thread of its own at `priority`.
void RunAt(zarn::ThreadPriority priority, const std::function<void()>& body) {
  std::thread thread([&] {
    zarn::SetThreadPriority(zarn::CurrentThreadId(), priority);
    body();
  });
  thread.join();
}

void RunTimeCritical(const std::function<void()>& body) {
  RunAt(zarn::ThreadPriority::TimeCritical, body);
}

// The priority the product's capturers deliver their buffers at (the duplication worker's): the
// feeding thread stands for the capturer, so the sends are measured as the product makes them,
// its own lateness included.
constexpr zarn::ThreadPriority kCapturerPriority = zarn::ThreadPriority::AboveNormal;

// Buffers at 120 per second on the real clock for `seconds`, limited to `fps`. Each send should
// go out with a capture: at its arrival, or at a slot that an arrival just met. So each send is
// measured against the ideal capture grid (start + k / 120 s), and so is each arrival, which
// shows how much of that is the feeding thread's own lateness. The intervals between single
// sends are reported as well: at most once a second a held frame's send snaps the slots back
// onto the capture times, which makes one interval shorter by up to a capture period.
void BM_GovernorPacing(benchmark::State& state) {
  const double fps = double(state.range(0));
  const auto seconds = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    std::vector<zarn::TimeVal> arrivals;
    zarn::TimeVal origin;
    const auto period = std::chrono::nanoseconds(1000000000 / 120);
    const std::vector<zarn::TimeVal> sends =
        RecordSends(fps, [&](zarn::FrameRateGovernor& governor) {
          RunAt(kCapturerPriority, [&] {
            // Both clocks are the monotonic clock: the grid's origin in either unit.
            const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
            origin = zarn::TimeVal::FromMicroseconds(uint64_t(
                std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch())
                    .count()));
            for (auto at = start; at - start < seconds; at += period) {
              std::this_thread::sleep_until(at);
              arrivals.push_back(zarn::TimeVal::Now());
              governor.OnFrameCaptured();
            }
          });
        });
    const double requestedUs = RequestedUs(fps);
    if (!SetMeanIntervalCounters(state, sends, requestedUs)) return;
    const double periodUs = double(period.count()) / 1000.0;
    size_t short_intervals = 0;
    for (size_t i = 1; i < sends.size(); ++i)
      short_intervals += Us(sends[i]) - Us(sends[i - 1]) < requestedUs - 2000 ? 1 : 0;
    state.counters["arrival_grid_p99_ms"] =
        P99GridDeviation(arrivals, Us(origin), periodUs) / 1000.0;
    state.counters["grid_p99_ms"] = P99GridDeviation(sends, Us(origin), periodUs) / 1000.0;
    state.counters["interval_p99_ms"] = P99IntervalDeviation(sends, requestedUs) / 1000.0;
    state.counters["short_intervals"] = double(short_intervals);
  }
}
BENCHMARK(BM_GovernorPacing)->Apply(PacingRuns);

// A bare time-critical timer, the best a pacing thread can do on this machine: wakes on the
// absolute grid start + k * `intervalUs` with clock_nanosleep for `seconds`; how late each wake
// was. A wake that comes after the next point of the grid moves the grid to an interval after
// itself, as the governor's duplicates do: otherwise one stall would count again, smaller, in
// every wake that catches up after it, which the governor never has to do.
std::vector<double> BareTimerLateness(double intervalUs, std::chrono::seconds seconds) {
  std::vector<double> lateness;
  RunTimeCritical([&] {
    const auto read = [] {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    };
    const uint64_t step = uint64_t(intervalUs * 1000.0);
    const uint64_t start = read();
    for (uint64_t due = start + step; due - start < uint64_t(seconds.count()) * 1000000000u;) {
      const timespec at{time_t(due / 1000000000u), long(due % 1000000000u)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      const uint64_t woke = read();
      lateness.push_back((double(woke) - double(due)) / 1000.0);
      due += step;
      if (due < woke) due = woke + step;
    }
  });
  return lateness;
}

// The governor alone on the real clock, limited to `fps`: one buffer, then duplicates for
// `seconds` with nothing else arriving. Each duplicate is due where the governor's rule puts it:
// 2.1 intervals after the buffer's send, then one interval after the previous due time, or one
// interval after the previous send when that one came more than an interval late. Every send is
// measured against that grid, rebuilt from the sends themselves: how late the governor's own
// timer wakes it, with no feeding thread involved. Beside it, in the same seconds, a bare
// time-critical timer on a grid of the same interval.
void BM_GovernorDuplicatePacing(benchmark::State& state) {
  const double fps = double(state.range(0));
  const auto seconds = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    const double intervalUs = RequestedUs(fps);
    std::vector<double> reference;
    const std::vector<zarn::TimeVal> sends =
        RecordSends(fps, [&](zarn::FrameRateGovernor& governor) {
          governor.OnFrameCaptured();
          governor.SendDuplicates(true);
          reference = BareTimerLateness(intervalUs, seconds);
        });
    // The buffer's own send, then the duplicates.
    if (!SetMeanIntervalCounters(
            state, {sends.begin() + std::min<size_t>(1, sends.size()), sends.end()}, intervalUs)) {
      return;
    }
    // The rule: the buffer's send sets the next slot an interval on and the first duplicate 2.1
    // intervals on; each duplicate moves the slot on by an interval (or to an interval after
    // itself when the slot was already past) and the next duplicate is due at that slot.
    double slotUs = Us(sends[0]) + intervalUs;
    double dueUs = Us(sends[0]) + std::floor(intervalUs * 2.1);
    std::vector<double> lateness;
    for (size_t k = 1; k < sends.size(); ++k) {
      lateness.push_back(Us(sends[k]) - dueUs);
      slotUs += intervalUs;
      if (slotUs < Us(sends[k])) slotUs = Us(sends[k]) + intervalUs;
      dueUs = slotUs;
    }
    const double p99 = P99(lateness), referenceP99 = P99(reference);
    state.counters["grid_p99_ms"] = p99 / 1000.0;
    state.counters["bare_timer_p99_ms"] = referenceP99 / 1000.0;
    state.counters["vs_bare_timer"] = referenceP99 > 0 ? p99 / referenceP99 : 0;
  }
}
BENCHMARK(BM_GovernorDuplicatePacing)->Apply(PacingRuns);

// The hand-over of a buffer to the governor, on the real clock: a thread above normal priority
// (as the duplication worker runs) reports buffers 120 times a second for `seconds` to a governor
// limited to 1,000 frames a second, so that each goes out on arrival; how long after the report
// its send left the governor's thread. Beside it, in the same seconds and from a second thread
// of the same priority, the shortest hand-over there is: a store to a word that a bare
// time-critical thread waits on (a futex), and the time that thread wakes.
void BM_GovernorHandOver(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<double> lags, reference;
    std::atomic<uint32_t> word{0};
    std::atomic<bool> stop{false};
    std::vector<uint64_t> stores;
    std::thread waiter([&] {
      zarn::SetThreadPriority(zarn::CurrentThreadId(), zarn::ThreadPriority::TimeCritical);
      uint32_t seen = 0;
      for (;;) {
        word.wait(seen);
        const uint64_t now = zarn::TimeVal::Now().TotalMicroseconds();
        seen = word.load();
        if (stop) return;
        std::lock_guard lock(mutex);
        if (seen <= stores.size()) reference.push_back(double(now - stores[seen - 1]));
      }
    });
    const auto feed = [&](const std::function<void()>& report) {
      zarn::SetThreadPriority(zarn::CurrentThreadId(), zarn::ThreadPriority::AboveNormal);
      const auto period = std::chrono::nanoseconds(1000000000 / 120);
      const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      for (auto at = start; at - start < seconds; at += period) {
        std::this_thread::sleep_until(at);
        report();
      }
    };
    std::vector<uint64_t> reports;
    const std::vector<zarn::TimeVal> sends =
        RecordSends(zarn::FrameRateGovernor::kMaxFps, [&](zarn::FrameRateGovernor& governor) {
          std::thread second([&] {
            feed([&] {
              {
                std::lock_guard lock(mutex);
                stores.push_back(zarn::TimeVal::Now().TotalMicroseconds());
              }
              word.fetch_add(1);
              word.notify_one();
            });
          });
          std::thread first([&] {
            feed([&] {
              {
                std::lock_guard lock(mutex);
                reports.push_back(zarn::TimeVal::Now().TotalMicroseconds());
              }
              governor.OnFrameCaptured();
            });
          });
          first.join();
          second.join();
        });
    stop = true;
    word.fetch_add(1);
    word.notify_one();
    waiter.join();
    // Each send follows the last report before it.
    size_t next = 0;
    for (const auto& send : sends) {
      const uint64_t at = send.TotalMicroseconds();
      while (next + 1 < reports.size() && reports[next + 1] <= at) ++next;
      if (next < reports.size() && reports[next] <= at) lags.push_back(double(at - reports[next]));
    }
    if (lags.size() < 10 || reference.size() < 10) {
      state.SkipWithError("too few hand-overs");
      return;
    }
    std::sort(lags.begin(), lags.end());
    std::sort(reference.begin(), reference.end());
    state.counters["sends"] = double(sends.size());
    state.counters["reports"] = double(reports.size());
    state.counters["p50_ms"] = lags[lags.size() / 2] / 1000.0;
    state.counters["p99_ms"] = P99(lags) / 1000.0;
    state.counters["futex_p50_ms"] = reference[reference.size() / 2] / 1000.0;
    state.counters["futex_p99_ms"] = P99(reference) / 1000.0;
    state.counters["vs_futex_p99"] = P99(reference) > 0 ? P99(lags) / P99(reference) : 0;
  }
}
BENCHMARK(BM_GovernorHandOver)
    ->Arg(5)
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
  benchmark::DoNotOptimize(frame);
  if (zarn::FrameTracer::HasSinks()) {
    zarn::FrameTracer::Instance().Trace(zarn::FrameTraceStage::CompositorOutput, *frame, {"cpu"});
  }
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
      {{"BM_ComposeTwoScreens", "BM_LibyuvTwoScreensSideBySide", "time", 1.0},
       {"BM_ComposeTwoScreens", "BM_LibyuvTwoScreensToI420", "time", 0},
       {"BM_ComposeTwoScreensOnePercent", "BM_ComposeTwoScreens", "time", 0.05},
       {"BM_GovernorPacing/30/5", "requested interval", "inline:deviation", 1.005},
       {"BM_GovernorPacing/60/5", "requested interval", "inline:deviation", 1.005},
       {"BM_GovernorPacing/30/5", "2 ms", "inline:grid_p99_ms", 2.0},
       {"BM_GovernorPacing/60/5", "2 ms", "inline:grid_p99_ms", 2.0},
       {"BM_GovernorPacing/30/5", "2 ms", "inline:interval_p99_ms", 0},
       {"BM_GovernorPacing/60/5", "2 ms", "inline:interval_p99_ms", 0},
       {"BM_GovernorDuplicatePacing/30/5", "requested interval", "inline:deviation", 1.005},
       {"BM_GovernorDuplicatePacing/60/5", "requested interval", "inline:deviation", 1.005},
       {"BM_GovernorDuplicatePacing/30/5", "2 ms", "inline:grid_p99_ms", 2.0},
       {"BM_GovernorDuplicatePacing/60/5", "2 ms", "inline:grid_p99_ms", 2.0},
       {"BM_GovernorDuplicatePacing/30/5", "bare timer", "inline:vs_bare_timer", 0},
       {"BM_GovernorDuplicatePacing/60/5", "bare timer", "inline:vs_bare_timer", 0},
       {"BM_GovernorHandOver/5", "futex hand-over", "inline:vs_futex_p99", 0},
       {"BM_TracePointWithoutSinks", "BM_EmptyCall", "time", 1.2}},
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
