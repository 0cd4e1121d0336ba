// The media bridges of the zrtc peer connection.
//
// One 3840x2160 BGRA frame through the video bridge into a library video source (wrapping the
// bitmap, the frame record, the delivery) against a memcpy of the frame's pixels, the least a
// bridge that copied would pay (target: under 0.10 of the copy).
//
// 1,000 blocks of 6-channel 16-bit audio (480 frames, 48 kHz) downmixed to 2 channels by a new
// converter against a hand-written downmix of the same blocks (shown without a target). The
// counters "allocs_first" and "allocs_rest" count the heap allocations of the first block and
// of the 999 after it (the latter must be 0); they read -1 in sanitizer builds, whose allocator
// cannot be counted from here.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BenchRatio.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/peer/AudioChannelConverter.h"
#include "zarn/protocol/rtc/peer/Bridge_VideoCapturerToVideoTrackSource.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_BENCH_COUNT_ALLOCATIONS 0
#else
#define ZARN_BENCH_COUNT_ALLOCATIONS 1
#endif

#if ZARN_BENCH_COUNT_ALLOCATIONS
namespace {
std::atomic<int64_t> gAllocations{0};
}
// Counts every allocation of the process on its way to the C library's own allocator.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(size_t alignment, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
}
#endif

namespace {

int64_t Allocations() {
#if ZARN_BENCH_COUNT_ALLOCATIONS
  return gAllocations.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

class PixelStorage : public zarn::BitmapStorageInterface {
 public:
  PixelStorage() : pixels(size_t(kWidth) * kHeight * 4, 0x40) {}
  zarn::Size GetSize() const override { return {kWidth, kHeight}; }
  zarn::PixelFormat GetPixelFormat() const override { return zarn::PixelFormat::ARGB; }
  std::vector<uint8_t> pixels;
};

class BenchCapturer : public zarn::RtcDesktopVideoCapturer {
 public:
  cricket::CaptureState Start(const cricket::VideoFormat&) override { return cricket::CS_RUNNING; }
  void Stop() override {}
  bool IsRunning() override { return true; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>*) override { return false; }
};

void BM_VideoBridgeFrame4K(benchmark::State& state) {
  auto storage = std::make_shared<PixelStorage>();
  zarn::BitmapBuffer bitmap(storage);
  auto* capturer = new BenchCapturer();
  zarn::Bridge_VideoCapturerToVideoTrackSource bridge(
      "desktopvideo", capturer, zrtc::VideoTrackSource(ZRTC_VideoTrackSource_Create(), false));
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer(
      new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(&bitmap, kWidth, kHeight));
  const cricket::VideoFrame frame(buffer, 0, 0);
  long long ms = bridge.startTimeMs();
  for (auto _ : state) capturer->frameCaptured(&frame, ms++);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(storage->pixels.size()));
}
BENCHMARK(BM_VideoBridgeFrame4K);

void BM_MemcpyFrame4KReference(benchmark::State& state) {
  PixelStorage source;
  std::vector<uint8_t> copy(source.pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), source.pixels.data(), copy.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(copy.size()));
}
BENCHMARK(BM_MemcpyFrame4KReference);

constexpr int kBlocks = 1000;
constexpr int kFrames = 480;

std::vector<int16_t> SixChannelBlock() {
  std::vector<int16_t> samples(size_t(6) * kFrames);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t((i * 37) % 2000 - 1000);
  return samples;
}

void BM_Downmix6To2(benchmark::State& state) {
  const std::vector<int16_t> block = SixChannelBlock();
  int64_t first = 0;
  int64_t rest = 0;
  for (auto _ : state) {
    zarn::AudioChannelConverter converter(2);
    const int64_t before = Allocations();
    int64_t afterFirst = before;
    for (int b = 0; b < kBlocks; ++b) {
      int32_t channels = 6;
      benchmark::DoNotOptimize(converter.Convert(block.data(), 16, 48000, 6, kFrames, &channels));
      if (b == 0) afterFirst = Allocations();
    }
    first += afterFirst - before;
    rest += Allocations() - afterFirst;
  }
  const bool counted = ZARN_BENCH_COUNT_ALLOCATIONS != 0;
  state.counters["allocs_first"] = counted ? double(first) / double(state.iterations()) : -1;
  state.counters["allocs_rest"] = counted ? double(rest) / double(state.iterations()) : -1;
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}
BENCHMARK(BM_Downmix6To2);

// Front left and right, with centre and the surround pair at -3 dB; the LFE is left out.
void BM_Downmix6To2HandReference(benchmark::State& state) {
  const std::vector<int16_t> block = SixChannelBlock();
  std::vector<int16_t> out(size_t(2) * kFrames);
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      for (int f = 0; f < kFrames; ++f) {
        const int16_t* s = &block[size_t(f) * 6];
        const float c = 0.7071f * s[2];
        const float l = (s[0] + c + 0.7071f * s[4]) / 2.4142f;
        const float r = (s[1] + c + 0.7071f * s[5]) / 2.4142f;
        out[size_t(f) * 2] = int16_t(l);
        out[size_t(f) * 2 + 1] = int16_t(r);
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}
BENCHMARK(BM_Downmix6To2HandReference);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_VideoBridgeFrame4K", "BM_MemcpyFrame4KReference", "time", 0.10},
       {"BM_Downmix6To2", "BM_Downmix6To2HandReference", "time", 0}});
}
