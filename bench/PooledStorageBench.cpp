// A steady stream of 1080p I420 frames through the pooled storage factory, each taken and
// released, beside a std::make_shared of 64 bytes, the one allocation a wrapper costs (target:
// within 4x). After warm-up the pool makes no storage of its own: the inner factory's calls are
// counted and a call during the measured loop fails the run.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "BenchRatio.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/PooledStorageFactory.h"

namespace {

// The heap factory, counting what it is asked to make.
class CountingHeapFactory : public zarn::CPUMemoryBitmapStorageFactory {
 public:
  std::shared_ptr<zarn::BitmapStorageInterface> Create(zarn::PixelFormat format, zarn::Size size,
                                                       Align align) override {
    ++created;
    return CPUMemoryBitmapStorageFactory::Create(format, size, align);
  }
  int64_t created = 0;
};

void BM_PooledCreate1080p(benchmark::State& state) {
  zarn::PooledStorageFactory<CountingHeapFactory> factory;
  // Warm-up: two frames out at once, as a capturer and its encoder hold them.
  {
    auto a = factory.CreateChecked(zarn::PixelFormat::I420, {1920, 1080}, {32, 2});
    auto b = factory.CreateChecked(zarn::PixelFormat::I420, {1920, 1080}, {32, 2});
  }
  const int64_t warm = factory.Inner().created;
  for (auto _ : state) {
    auto frame = factory.CreateChecked(zarn::PixelFormat::I420, {1920, 1080}, {32, 2});
    benchmark::DoNotOptimize(frame.get());
  }
  const int64_t made = factory.Inner().created - warm;
  state.counters["inner_creates"] = double(made);
  if (made != 0) state.SkipWithError("the pool made storages after warm-up");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PooledCreate1080p);

void BM_MakeShared64(benchmark::State& state) {
  for (auto _ : state) {
    auto block = std::make_shared<std::array<uint8_t, 64>>();
    benchmark::DoNotOptimize(block.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeShared64);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved and repeated, compared by their medians (see the frame benchmarks).
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_PooledCreate1080p", "BM_MakeShared64", "time", 4.0}},
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
       "--benchmark_min_time=0.2"});
}
