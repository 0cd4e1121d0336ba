// The VP8 encoders' thread count on busy cores: 1080p screen frames (a window's text scrolling on
// a still desktop) through libvpx with the host's screen settings, once with one thread, once with
// the count the encoders choose (Vp8EncoderThreads: by the picture's size, within half the cores
// the system left idle over the last 200 ms) and once with the maximum the encoders allow (the
// physical cores, at most 16), each without and beside a busy-loop load of two spinning threads
// per logical processor. Targets: with the load, the chosen count
// within 1.25x of one thread's time per frame (threads that spin while they wait for each other
// must not make a loaded host collapse); the maximum beside one thread and, without the load, the
// chosen count beside the maximum are shown without a target.
#include <benchmark/benchmark.h>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "VpxImage.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"
#include "zarn/protocol/rtc/session/video/testing/SyntheticScreen.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 10;
constexpr int kMaxThreads = 16;

// Spinning threads, two per logical processor, for as long as it lives.
class BusyLoad {
 public:
  explicit BusyLoad(bool on) {
    if (!on) return;
    const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++x);
      });
  }
  ~BusyLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

int32_t MaxThreads() { return std::min<int32_t>(int32_t(CPUInfo::GetCoreCount()), kMaxThreads); }
int32_t ChosenThreads() {
  return zarn::Vp8EncoderThreads(kWidth, kHeight, CPUInfo::GetCoreCount(),
                                 CPUInfo::GetIdleCoreCount(), kMaxThreads);
}

// Frames encoded with the thread count `pick` gives; argument 0 says whether the busy load runs.
// The count is picked once the load has run for 200 ms, as an encoder made on a busy host would.
template <typename Pick>
void Encode(benchmark::State& state, Pick pick) {
  const BusyLoad load(state.range(0) != 0);
  CPUInfo::GetIdleCoreCount();  // the idle cores' interval starts here
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int32_t threads = pick();
  vpx_codec_enc_cfg_t config;
  if (!zarn::ConfigureScreenVp8(config, kWidth, kHeight, 4000, threads, 4)) {
    state.SkipWithError("no libvpx defaults");
    return;
  }
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) {
    state.SkipWithError("init failed");
    return;
  }
  zarn::ApplyScreenVp8Controls(codec, 3);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, -6);
  std::vector<zarn::BitmapBuffer> frames;
  std::vector<vpx_image_t> images;
  for (int f = 0; f < 4; ++f) {
    frames.push_back(zarn::test::SyntheticScreen(kWidth, kHeight).Scrolled(f * 3));
    images.push_back(zarn::bench::WrapI420(frames.back()));
  }
  vpx_codec_pts_t pts = 0;
  const auto encode = [&] {
    vpx_codec_encode(&codec, &images[pts % images.size()], pts, 1, 0, VPX_DL_REALTIME);
    ++pts;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter))
      benchmark::DoNotOptimize(packet->data.frame.sz);
  };
  encode();  // the key frame
  for (auto _ : state) encode();
  vpx_codec_destroy(&codec);
  state.counters["threads"] = threads;
  state.SetItemsProcessed(state.iterations());
}

void BM_Vp8OneThread(benchmark::State& state) {
  Encode(state, [] { return 1; });
}
void BM_Vp8ChosenThreads(benchmark::State& state) { Encode(state, ChosenThreads); }
void BM_Vp8MaxThreads(benchmark::State& state) { Encode(state, MaxThreads); }

void Runs(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Vp8OneThread)->Apply(Runs);
BENCHMARK(BM_Vp8ChosenThreads)->Apply(Runs);
BENCHMARK(BM_Vp8MaxThreads)->Apply(Runs);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved and repeated, compared by their medians: a loaded machine moves one run's time
  // more than the thread count does when the counts are equal.
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_Vp8ChosenThreads/1", "BM_Vp8OneThread/1", "time", 1.25},
       {"BM_Vp8MaxThreads/1", "BM_Vp8OneThread/1", "time", 0},
       {"BM_Vp8ChosenThreads/0", "BM_Vp8MaxThreads/0", "time", 0},
       {"BM_Vp8ChosenThreads/0", "BM_Vp8OneThread/0", "time", 0}},
      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
