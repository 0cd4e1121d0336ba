// The viewer-audio road: 10-ms chunks through the shared-memory ring against a plain lock-free
// single-producer single-consumer byte ring of the same size, and the allocations of the
// publisher's pull and the consumer's read once they have run once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "AllocationsAfterFirstCall.h"
#include "BenchRatio.h"
#include "zarn/audio/AudioRingBufferConsumer.h"
#include "zarn/audio/AudioRingBufferPublisher.h"
#include "zarn/audio/MappedRingBuffer.h"

namespace {

using zarn::AudioRingBuffer;
// 10 ms at 48 kHz: 480 frames of 4 bytes, the frame count that the consumer benchmark below asks
// for.
constexpr uint32_t kChunk = 1920;

// The reference: a textbook SPSC byte ring with acquire/release indices.
class SpscByteRing {
 public:
  // Must stay a power of two: the indices run freely and are masked into the buffer, which also
  // stays right when they wrap at 2^32.
  static constexpr uint32_t kSize = 524288;
  // Doesn't check for free space: the caller must keep unread bytes plus `n` within kSize, or
  // unread data is overwritten.
  void Write(const uint8_t* source, uint32_t n) {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    const uint32_t at = head & (kSize - 1);
    // Splits the copy at the buffer's end. After 273 chunks `at` is 524160, so 128 bytes go to the
    // end and the other 1,792 to the start.
    const uint32_t first = std::min(n, kSize - at);
    std::memcpy(data_.get() + at, source, first);
    std::memcpy(data_.get(), source + first, n - first);
    // The release store comes after both copies, so a reader that acquires this head also sees the
    // bytes.
    head_.store(head + n, std::memory_order_release);
  }
  void Read(uint8_t* destination, uint32_t n) {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    // With fewer than `n` bytes ready it returns without touching `destination` or the tail. The
    // unsigned difference holds across the wrap: head 100 and tail 4294967196 give 200.
    if (head_.load(std::memory_order_acquire) - tail < n) return;
    const uint32_t at = tail & (kSize - 1);
    const uint32_t first = std::min(n, kSize - at);
    std::memcpy(destination, data_.get() + at, first);
    std::memcpy(destination + first, data_.get(), n - first);
    tail_.store(tail + n, std::memory_order_release);
  }

 private:
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
  std::unique_ptr<uint8_t[]> data_{new uint8_t[kSize]()};
};

void BM_SpscByteRing(benchmark::State& state) {
  SpscByteRing ring;
  std::vector<uint8_t> in(kChunk, 1), out(kChunk);
  // One thread writes and then reads the same chunk, so the read finds its data and no contention
  // between threads is timed.
  for (auto _ : state) {
    ring.Write(in.data(), kChunk);
    ring.Read(out.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_SpscByteRing);

void BM_MappedRingBuffer(benchmark::State& state) {
  std::vector<uint8_t> block(AudioRingBuffer::kBlockSize);
  AudioRingBuffer ring(block.data());
  std::vector<uint8_t> in(kChunk, 1), out(kChunk);
  for (auto _ : state) {
    ring.Write(in.data(), kChunk);
    ring.Read(out.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
  }
  // Each chunk counts once, though it is copied in and out, as in the reference.
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}
BENCHMARK(BM_MappedRingBuffer);

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench.audio", {}); }

void BM_PublisherPullAllocations(benchmark::State& state) {
  auto runner = zarn::ThreadRunnerStdThread::Create("bench_pub", zarn::ThreadPriority::Normal);
  auto memory = std::make_shared<std::vector<uint8_t>>(AudioRingBuffer::kBlockSize);
  auto ring = std::make_shared<AudioRingBuffer>(memory->data());
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  puller->pull.connect([](const RDClientAudioStreamDescription&, unsigned frames, void* data) {
    std::memset(data, 1, frames * 4);
  });
  puller->active.Set(true);
  zarn::AudioRingBufferPublisher publisher(Log(), runner.get());
  publisher.SetPuller(puller);
  publisher.SetRingBuffer(ring, nullptr);
  publisher.Stop();
  // The count is per thread, so the whole measurement runs on the runner's thread, where Pull() is
  // called. Counting from this thread would miss its allocations.
  runner->RunSync(
      [&] { zarn::bench::CountAllocationsAfterFirstCall(state, [&] { publisher.Pull(); }); });
}
BENCHMARK(BM_PublisherPullAllocations);

void BM_ConsumerReadAllocations(benchmark::State& state) {
  std::vector<uint8_t> block(AudioRingBuffer::kBlockSize);
  AudioRingBuffer ring(block.data());
  zarn::AudioRingBufferConsumer consumer(Log());
  std::vector<uint8_t> in(kChunk, 1), out(kChunk);
  zarn::bench::CountAllocationsAfterFirstCall(state, [&] {
    // Each call puts in the 1,920 bytes that the read of 480 frames asks for, so the consumer has
    // audio to copy.
    ring.Write(in.data(), kChunk);
    consumer.Read(RDClientAudioStreamDescription{}, 480, out.data(), ring);
  });
}
BENCHMARK(BM_ConsumerReadAllocations);

}  // namespace

// The limit of 1.2 is on time: with a reference of 100 ns the shared-memory ring may take 120 ns.
int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_MappedRingBuffer", "BM_SpscByteRing", "time", 1.2}});
}
