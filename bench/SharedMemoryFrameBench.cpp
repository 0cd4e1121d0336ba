// Handing a shared-memory frame to the RTC session proxy: decoding the layout record, checking
// it against the cached block and setting the planes, for 1080p and 4K i420 frames, beside one
// memcpy of the same frame's bytes. Targets: under 5% of the memcpy at 1080p, and the 4K
// hand-over within 1.5x of the 1080p one (no pixel copies).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "BenchRatio.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"

namespace {

zarn::LogComponentPtr Log() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench", {});
  return log;
}

void BM_HandOver(benchmark::State& state) {
  zarn::SharedMemoryVideoFrameBufferFactory factory(Log());
  const auto frame = factory.Create(zarn::kPixelFormatI420,
                                    {int32_t(state.range(0)), int32_t(state.range(1))}, {128, 128});
  if (!frame) {
    state.SkipWithError("allocation failed");
    return;
  }
  const std::string record = frame->GetLayoutRecord();
  const auto block = frame->Block();  // the reader keeps the block mapped between frames
  zarn::SharedMemoryVideoFrameBuffer reader(Log());
  for (auto _ : state) {
    bool ok = reader.AttachFromLayout(block, record);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(reader.Planes().data[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOver)->Args({1920, 1080})->Args({3840, 2160});

void BM_MemcpyFrame(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * state.range(1) * 3 / 2;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyFrame)->Args({1920, 1080});

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_HandOver/1920/1080", "BM_MemcpyFrame/1920/1080", "time", 0.05},
       {"BM_HandOver/3840/2160", "BM_HandOver/1920/1080", "time", 1.5}});
}
