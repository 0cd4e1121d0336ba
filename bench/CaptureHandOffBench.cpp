// The hand-over of captured screens to a runner that is late (the desktop proxy's thread while a
// load spike holds it up): a capturer delivers 1080p BGRA images at up to 120 per second for 1 s
// while each take on the runner is held up for 200 ms. Peak images and MiB held between capture
// and the runner, with only each screen's newest image waiting (LatestScreenBuffers), beside one
// task posted per image (each holding its image until the runner gets to it). Prints the peak
// held frames and MiB, the images the runner took, and the load average.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "BenchRatio.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/screencapture/LatestScreenBuffers.h"

namespace {

constexpr zarn::Size kScreen{1920, 1080};
constexpr int kImagesPerSecond = 120;
constexpr auto kCaptureTime = std::chrono::milliseconds(1000);
constexpr auto kTakeDelay = std::chrono::milliseconds(200);

// Images alive now and at most, with their bytes.
struct Held {
  std::atomic<int64_t> frames{0}, bytes{0}, peakFrames{0}, peakBytes{0};
  void Add(int64_t size) {
    const int64_t f = ++frames, b = bytes += size;
    int64_t p = peakFrames.load();
    while (f > p && !peakFrames.compare_exchange_weak(p, f)) {
    }
    p = peakBytes.load();
    while (b > p && !peakBytes.compare_exchange_weak(p, b)) {
    }
  }
  void Remove(int64_t size) {
    --frames;
    bytes -= size;
  }
};

// A captured screen with pixels of its own, as the capturers' pools hand out while the earlier
// images are still held.
class Image : public zarn::ScreenCapture::ScreenCaptureBuffer {
 public:
  Image(Held& held, int number)
      : held_(held),
        frame_(zarn::AllocatedMemoryBackedFrame::Create(zarn::PixelFormat::BGRA, kScreen, {})),
        number_(number) {
    // Touched, so that the pages count as they do for a capture.
    auto* block = const_cast<uint8_t*>(frame_->Block());
    for (size_t i = 0; i < frame_->BlockSize(); i += 4096) block[i] = static_cast<uint8_t>(number);
    held_.Add(static_cast<int64_t>(frame_->BlockSize()));
  }
  ~Image() override { held_.Remove(static_cast<int64_t>(frame_->BlockSize())); }
  zarn::Size GetSize() const override { return kScreen; }
  zarn::Size GetExtent() const override { return kScreen; }
  std::string GetScreenId() const override { return "1"; }
  std::pair<int32_t, int32_t> GetOrigin() const override { return {0, 0}; }
  std::vector<zarn::Rect> GetDirtyRects() const override {
    return {{number_ * 8 % kScreen.width, 0, 8, 8}};
  }
  std::optional<zarn::BitmapBuffer> GetFrame() const override { return zarn::BitmapBuffer(frame_); }

 private:
  Held& held_;
  std::shared_ptr<zarn::AllocatedMemoryBackedFrame> frame_;
  int number_;
};

void Report(benchmark::State& state, const Held& held, int taken) {
  state.counters["peak_frames"] = static_cast<double>(held.peakFrames.load());
  state.counters["peak_MiB"] = static_cast<double>(held.peakBytes.load()) / (1 << 20);
  state.counters["taken"] = taken;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
}

// `offer` hands one image over on the capturer's thread; the runner's takes are held up.
template <typename Offer>
void Capture(Held& held, Offer offer) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < kCaptureTime; ++i) {
    offer(std::make_shared<Image>(held, i));
    std::this_thread::sleep_until(start +
                                  i * std::chrono::microseconds(1'000'000 / kImagesPerSecond));
  }
}

void BM_NewestImageWaits(benchmark::State& state) {
  for (auto _ : state) {
    Held held;
    std::atomic<int> taken{0};
    zarn::LatestScreenBuffers images;
    {
      auto runner =
          zarn::ThreadRunnerStdThread::Create("late runner", zarn::ThreadPriority::Normal);
      Capture(held, [&](std::shared_ptr<zarn::ScreenCapture::ScreenCaptureBuffer> image) {
        if (images.Offer(nullptr, std::move(image)))
          runner->RunAsync([&] {
            std::this_thread::sleep_for(kTakeDelay);
            taken += static_cast<int>(images.Take().size());
          });
      });
      runner->RunSync([] {});
    }
    taken += static_cast<int>(images.Take().size());
    Report(state, held, taken);
  }
}
BENCHMARK(BM_NewestImageWaits)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: a task per image, as a plain post of the capturer's signal does.
void BM_TaskPerImage(benchmark::State& state) {
  for (auto _ : state) {
    Held held;
    std::atomic<int> taken{0};
    {
      auto runner =
          zarn::ThreadRunnerStdThread::Create("late runner", zarn::ThreadPriority::Normal);
      Capture(held, [&](std::shared_ptr<zarn::ScreenCapture::ScreenCaptureBuffer> image) {
        runner->RunAsync([&, image = std::move(image)] {
          std::this_thread::sleep_for(kTakeDelay);
          ++taken;
        });
      });
      runner->RunSync([] {});
    }
    Report(state, held, taken);
  }
}
BENCHMARK(BM_TaskPerImage)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_NewestImageWaits", "BM_TaskPerImage", "peak_MiB", 0.25},
                                     {"BM_NewestImageWaits", "BM_TaskPerImage", "peak_frames", 0}});
}
