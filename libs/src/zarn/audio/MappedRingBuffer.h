#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zarn/base/SharedMem.h"

namespace zarn {

// A handle on a byte ring that lies in shared memory between two processes: one writer, one
// reader, no lock. The block holds the read counter, the write counter (both unsigned 32-bit,
// counting bytes since the block was made, modulo 2^32) and N elements; the element with counter
// value v lives at data[v mod N]. The handle owns neither the block nor its mapping: whoever uses
// it also holds the SharedMem that maps the block.
//
// Each counter has one owner, the writer the write counter and the reader the read counter, and
// every change of a counter is an atomic add. The writer adds only after the bytes are in place
// and never looks at the read counter, so it never waits: a reader more than N behind has lost
// the oldest bytes and moves ahead until N stay unread.
template <typename T, size_t N>
class MappedRingBuffer {
 public:
  static_assert(N > 0 && (N & (N - 1)) == 0 && N <= (size_t{1} << 31),
                "the counters wrap at 2^32, so N must be a power of two that divides it");
  static_assert(std::atomic_ref<uint32_t>::is_always_lock_free,
                "the counters are shared between processes and must not hide a lock");

  struct Layout {
    uint32_t readCounter;
    uint32_t writeCounter;
    T data[N];
  };
  static constexpr size_t kBlockSize = sizeof(Layout);
  static constexpr uint32_t kCapacity = static_cast<uint32_t>(N);

  MappedRingBuffer() = default;
  explicit MappedRingBuffer(void* block) : block_(static_cast<Layout*>(block)) {}

  // A handle on `block`, or an empty one when the block is too small to be a ring.
  static MappedRingBuffer OnBlock(const SharedMem& block) {
    if (!block.Data() || block.Size() < kBlockSize) return MappedRingBuffer();
    return MappedRingBuffer(block.Data());
  }

  explicit operator bool() const { return block_ != nullptr; }
  Layout* layout() const { return block_; }

  uint32_t ReadCounter() const { return Counter(block_->readCounter).load(); }
  uint32_t WriteCounter() const { return Counter(block_->writeCounter).load(); }
  // (write − read) modulo 2^32; more than N once the writer has lapped the reader.
  uint32_t Unread() const {
    const uint32_t read = ReadCounter();
    return WriteCounter() - read;
  }
  uint32_t Available() const { return std::min(Unread(), kCapacity); }

  // Writer: puts n elements after the write counter, then publishes them with one add.
  void Write(const T* source, uint32_t n) {
    const uint32_t w = Counter(block_->writeCounter).load(std::memory_order_relaxed);
    uint32_t done = 0;
    while (done < n) {
      const uint32_t at = (w + done) & (kCapacity - 1);
      const uint32_t run = std::min(n - done, kCapacity - at);
      std::memcpy(block_->data + at, source + done, size_t{run} * sizeof(T));
      done += run;
    }
    Counter(block_->writeCounter).fetch_add(n);
  }

  // Reader: copies k elements (k at most Available()) from the read counter on, then consumes
  // them.
  void Read(T* destination, uint32_t k) {
    const uint32_t r = ReadCounter();
    uint32_t done = 0;
    while (done < k) {
      const uint32_t at = (r + done) & (kCapacity - 1);
      const uint32_t run = std::min(k - done, kCapacity - at);
      std::memcpy(destination + done, block_->data + at, size_t{run} * sizeof(T));
      done += run;
    }
    Consume(k);
  }

  // Reader: drops k elements. When the writer has lapped the reader meanwhile, the read counter
  // moves so that exactly N stay unread instead.
  void Consume(uint32_t k) {
    const uint32_t unread = Unread();
    const uint32_t step = unread >= k && unread - k > kCapacity ? unread - kCapacity : k;
    Counter(block_->readCounter).fetch_add(step);
  }

 private:
  static std::atomic_ref<uint32_t> Counter(uint32_t& counter) {
    return std::atomic_ref<uint32_t>(counter);
  }

  Layout* block_ = nullptr;
};

using AudioRingBuffer = MappedRingBuffer<unsigned char, 524288>;
static_assert(AudioRingBuffer::kBlockSize == 524296);

}  // namespace zarn
