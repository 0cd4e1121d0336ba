// Video diagnostics against the plain routines a peer would use for the same work: the raw dump
// of a 3840x2160 I420 frame with padded rows into a new file beside one fwrite of the same bytes
// already contiguous into a new file (target: within 1.3x), and beside the quickest plain way to
// write the same padded rows, one gather write per IOV_MAX rows on the descriptor (shown without
// a target: it is the floor for any dump that leaves the padding out and copies each byte once);
// and a traced frame reaching an armed sink that holds its 32 names already beside copying a
// shared_ptr under a mutex (target: within 3x), the cost a tracer pays for every frame while a
// collection is full.
//
// The diagnostics consumer writes every dump into a file of its own, so the pair with a target
// writes into an emptied file each iteration (std::tmpfile, flushed, never synced; the emptying
// is not timed, as no dump pays for dropping an earlier file). The same pair overwriting one file
// in place is shown without a target: there the page cache keeps the file in large folios, which
// the contiguous write fills with one long copy each, while the dump's rows are copied piece by
// piece, and the kernel's short copies cost more per byte than its long ones.
#include <benchmark/benchmark.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BenchRatio.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/VideoDiagnosticsFrameSink.h"

namespace {

constexpr zarn::Size kSize{3840, 2160};

// Rows aligned to 512 pixels: 4096-byte luma and 2048-byte chroma strides, so every row has
// padding that the dump leaves out.
std::shared_ptr<zarn::AllocatedMemoryBackedFrame> PaddedFrame() {
  auto frame = zarn::AllocatedMemoryBackedFrame::Create(zarn::PixelFormat::I420, kSize, {512, 2});
  if (frame) std::memset(const_cast<uint8_t*>(frame->Block()), 1, frame->BlockSize());
  return frame;
}

// Each iteration writes the file from its start; with `newFile` it empties the file first, out of
// the timing, so that every dump lands in a fresh file, as the diagnostics consumer writes them.
void StartIteration(benchmark::State& state, std::FILE* file, bool newFile) {
  std::rewind(file);
  if (!newFile) return;
  state.PauseTiming();
  if (::ftruncate(::fileno(file), 0) != 0) std::abort();
  state.ResumeTiming();
}

void DumpRawI420(benchmark::State& state, bool newFile) {
  const auto storage = PaddedFrame();
  std::FILE* file = std::tmpfile();
  if (!storage || !file || storage->GetI420Access()->StrideY() <= kSize.width) {
    if (file) std::fclose(file);
    state.SkipWithError("no padded frame or temporary file");
    return;
  }
  storage->Unmap();
  const zarn::BitmapBuffer frame(storage, zarn::Rect{0, 0, kSize.width, kSize.height});
  const uint64_t bytes = zarn::BitmapBuffer::RawDumpSize(zarn::PixelFormat::I420, kSize);
  for (auto _ : state) {
    StartIteration(state, file, newFile);
    if (!zarn::BitmapBuffer::DumpRaw(frame, file)) state.SkipWithError("dump failed");
    std::fflush(file);
  }
  if (static_cast<uint64_t>(std::ftell(file)) != bytes) state.SkipWithError("short dump");
  std::fclose(file);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void FwriteContiguous(benchmark::State& state, bool newFile) {
  const uint64_t bytes = zarn::BitmapBuffer::RawDumpSize(zarn::PixelFormat::I420, kSize);
  const std::vector<uint8_t> block(bytes, 1);
  std::FILE* file = std::tmpfile();
  if (!file) {
    state.SkipWithError("no temporary file");
    return;
  }
  for (auto _ : state) {
    StartIteration(state, file, newFile);
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) {
      state.SkipWithError("write failed");
    }
    std::fflush(file);
  }
  std::fclose(file);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_DumpRawI420(benchmark::State& state) { DumpRawI420(state, false); }
BENCHMARK(BM_DumpRawI420);
void BM_FwriteContiguous(benchmark::State& state) { FwriteContiguous(state, false); }
BENCHMARK(BM_FwriteContiguous);
void BM_DumpRawI420NewFile(benchmark::State& state) { DumpRawI420(state, true); }
BENCHMARK(BM_DumpRawI420NewFile);
void BM_FwriteContiguousNewFile(benchmark::State& state) { FwriteContiguous(state, true); }
BENCHMARK(BM_FwriteContiguousNewFile);

// What a careful peer writes for the same rows: writev on the descriptor, IOV_MAX rows a call.
void BM_WritevRows(benchmark::State& state) {
  const auto storage = PaddedFrame();
  std::FILE* file = std::tmpfile();
  if (!storage || !file) {
    if (file) std::fclose(file);
    state.SkipWithError("no padded frame or temporary file");
    return;
  }
  const zarn::YuvPlanarAccess& p = *storage->GetI420Access();
  std::vector<iovec> rows;
  for (int y = 0; y < kSize.height; ++y)
    rows.push_back({p.DataY() + y * p.StrideY(), static_cast<size_t>(kSize.width)});
  for (const auto& [data, stride] : {std::pair(p.DataU(), p.StrideU()), {p.DataV(), p.StrideV()}})
    for (int y = 0; y < kSize.height / 2; ++y)
      rows.push_back({data + y * stride, static_cast<size_t>(kSize.width / 2)});
  storage->Unmap();
  const uint64_t bytes = zarn::BitmapBuffer::RawDumpSize(zarn::PixelFormat::I420, kSize);
  const int fd = ::fileno(file);
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    for (size_t next = 0; next < rows.size(); next += IOV_MAX) {
      const int count = static_cast<int>(std::min<size_t>(IOV_MAX, rows.size() - next));
      if (::writev(fd, &rows[next], count) <= 0) state.SkipWithError("write failed");
    }
  }
  if (static_cast<uint64_t>(::lseek(fd, 0, SEEK_CUR)) != bytes) state.SkipWithError("short write");
  std::fclose(file);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_WritevRows);

zarn::ThreadRunner& SinkRunner() {
  static const auto runner =
      zarn::ThreadRunnerStdThread::Create("bench-viddiag", zarn::ThreadPriority::Normal);
  return *runner;
}

void BM_SinkOnFrameFull(benchmark::State& state) {
  auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  // A fresh sink per run: its collection times out 2000 ms after the first frame, longer than a
  // run lasts, so every measured frame meets an armed, full sink.
  zarn::VideoDiagnosticsFrameSink sink(log, &SinkRunner());
  sink.Arm("bench");
  auto storage = zarn::AllocatedMemoryBackedFrame::Create(zarn::PixelFormat::BGRA, {4, 2}, {});
  std::vector<zarn::FrameTraceEntry> entries;
  for (size_t i = 0; i < zarn::VideoDiagnosticsFrameSink::kMaxEntries; ++i) {
    zarn::FrameTraceEntry entry;
    entry.name = "capture-" + std::to_string(i);
    entry.frame = zarn::BitmapBuffer(storage, zarn::Rect{0, 0, 4, 2});
    sink.OnFrame(entry);
    entries.push_back(std::move(entry));
  }
  size_t next = 0;
  for (auto _ : state) {
    sink.OnFrame(entries[next]);
    next = (next + 1) % entries.size();
  }
  if (!sink.IsArmed()) state.SkipWithError("the collection ended during the run");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SinkOnFrameFull);

void BM_SharedPtrCopyUnderMutex(benchmark::State& state) {
  std::mutex mutex;
  const auto shared = std::make_shared<zarn::FrameTraceEntry>();
  for (auto _ : state) {
    std::shared_ptr<zarn::FrameTraceEntry> copy;
    {
      std::lock_guard<std::mutex> hold(mutex);
      copy = shared;
    }
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SharedPtrCopyUnderMutex);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved and repeated, compared by their medians: on a shared machine the load moves
  // between two runs made one after the other more than the work differs.
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_DumpRawI420NewFile", "BM_FwriteContiguousNewFile", "time", 1.3},
       {"BM_DumpRawI420", "BM_FwriteContiguous", "time", 0},
       {"BM_DumpRawI420", "BM_WritevRows", "time", 0},
       {"BM_SinkOnFrameFull", "BM_SharedPtrCopyUnderMutex", "time", 3.0}},
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
       "--benchmark_min_time=0.2"});
}
