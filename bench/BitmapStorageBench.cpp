// Plane work on heap frames against the plain memory routine a peer would use on the same bytes:
// copying the three planes of a 3840x2160 I420 frame with CopyPlane beside one memcpy of the
// block, for planes whose rows follow each other (target: within 1.1x); the same copy into a
// frame whose rows are padded (a copy row by row) beside libyuv's I420Copy of the same planes
// (target: within 1.1x); and the black fill of that frame beside one memset of the block
// (target: within 1.2x).
#include <benchmark/benchmark.h>

#include <libyuv/planar_functions.h>

#include <cstring>

#include "BenchRatio.h"
#include "zarn/graphics/BitmapStorage.h"

namespace {

constexpr zarn::Size kSize{3840, 2160};

std::shared_ptr<zarn::AllocatedMemoryBackedFrame> Frame() {
  auto frame = zarn::AllocatedMemoryBackedFrame::Create(zarn::PixelFormat::I420, kSize, {32, 2});
  std::memset(const_cast<uint8_t*>(frame->Block()), 1, frame->BlockSize());
  return frame;
}

// A frame of kSize whose rows are padded to a 4096-byte stride when `padded`.
std::shared_ptr<zarn::AllocatedMemoryBackedFrame> Destination(bool padded) {
  if (!padded) return Frame();
  return zarn::AllocatedMemoryBackedFrame::Create(zarn::PixelFormat::I420, kSize, {4096, 2});
}

// Argument 0: both frames packed (the one-copy path); 1: the destination's rows padded.
void BM_CopyPlanes(benchmark::State& state) {
  const auto from = Frame(), to = Destination(state.range(0) != 0);
  const zarn::I420Access& s = *from->GetI420Access();
  const zarn::I420Access& d = *to->GetI420Access();
  const zarn::Size chroma{kSize.width / 2, kSize.height / 2};
  for (auto _ : state) {
    zarn::CopyPlane(s.DataY(), s.StrideY(), d.DataY(), d.StrideY(), kSize, 1);
    zarn::CopyPlane(s.DataU(), s.StrideU(), d.DataU(), d.StrideU(), chroma, 1);
    zarn::CopyPlane(s.DataV(), s.StrideV(), d.DataV(), d.StrideV(), chroma, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from->BlockSize()));
}
BENCHMARK(BM_CopyPlanes)->Arg(0)->Arg(1);

void BM_LibyuvI420CopyPadded(benchmark::State& state) {
  const auto from = Frame(), to = Destination(true);
  const zarn::I420Access& s = *from->GetI420Access();
  const zarn::I420Access& d = *to->GetI420Access();
  for (auto _ : state) {
    libyuv::I420Copy(s.DataY(), int(s.StrideY()), s.DataU(), int(s.StrideU()), s.DataV(),
                     int(s.StrideV()), d.DataY(), int(d.StrideY()), d.DataU(), int(d.StrideU()),
                     d.DataV(), int(d.StrideV()), kSize.width, kSize.height);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from->BlockSize()));
}
BENCHMARK(BM_LibyuvI420CopyPadded);

void BM_MemcpyBlock(benchmark::State& state) {
  const auto from = Frame(), to = Frame();
  for (auto _ : state) {
    std::memcpy(const_cast<uint8_t*>(to->Block()), from->Block(), from->BlockSize());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from->BlockSize()));
}
BENCHMARK(BM_MemcpyBlock);

void BM_FillBlack(benchmark::State& state) {
  const auto frame = Frame();
  for (auto _ : state) {
    frame->FillBlack();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame->BlockSize()));
}
BENCHMARK(BM_FillBlack);

void BM_MemsetBlock(benchmark::State& state) {
  const auto frame = Frame();
  for (auto _ : state) {
    std::memset(const_cast<uint8_t*>(frame->Block()), 0, frame->BlockSize());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame->BlockSize()));
}
BENCHMARK(BM_MemsetBlock);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved and repeated, compared by their medians: on a shared machine the load moves
  // between two runs made one after the other more than the work differs.
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_CopyPlanes/0", "BM_MemcpyBlock", "time", 1.1},
       {"BM_CopyPlanes/1", "BM_LibyuvI420CopyPadded", "time", 1.1},
       {"BM_FillBlack", "BM_MemsetBlock", "time", 1.2}},
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
       "--benchmark_min_time=0.2"});
}
