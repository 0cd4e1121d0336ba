#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zarn/base/Signal.h"

namespace zarn {

// The surplus of the last 10-ms chunk a pull handler took from its source, served first by the
// next pull. A byte ring of N bytes: the byte with total t lies at t mod N; it holds bytes, and
// the frame size of the current pull interprets them. The totals are atomic, though every use is
// on the pulling thread.
template <size_t N>
class AudioLeftoverRing {
 public:
  static constexpr size_t kCapacity = N;

  AudioLeftoverRing() = default;
  AudioLeftoverRing(const AudioLeftoverRing&) = delete;
  AudioLeftoverRing& operator=(const AudioLeftoverRing&) = delete;

  uint64_t Available() const {
    return std::min<uint64_t>(writeTotal_.load() - readTotal_.load(), N);
  }

  // Copies `bytes` (at most Available()) to `destination` and consumes them. After a store that
  // passed unread bytes, the N newest bytes are what is left: reading starts there, never at
  // bytes that were overwritten.
  void Take(uint8_t* destination, size_t bytes) {
    const uint64_t write = writeTotal_.load();
    const uint64_t from = std::max(readTotal_.load(), write > N ? write - N : 0);
    CopyOut(destination, from, bytes);
    readTotal_.store(from + bytes);
    read();
  }

  // Stores `bytes` at the write total. A store that would pass unread bytes overwrites the
  // oldest; Take then starts at the N newest.
  void Store(const uint8_t* source, size_t bytes) {
    const uint64_t write = writeTotal_.load();
    for (size_t done = 0; done < bytes;) {
      const size_t at = (write + done) % N;
      const size_t run = std::min(bytes - done, N - at);
      std::memcpy(buffer_ + at, source + done, run);
      done += run;
    }
    writeTotal_.fetch_add(bytes);
    written();
  }

  void Clear() {
    writeTotal_.exchange(0);
    readTotal_.exchange(0);
  }

  signals::signal<void()> written;
  signals::signal<void()> read;

 private:
  void CopyOut(uint8_t* destination, uint64_t from, size_t bytes) const {
    for (size_t done = 0; done < bytes;) {
      const size_t at = (from + done) % N;
      const size_t run = std::min(bytes - done, N - at);
      std::memcpy(destination + done, buffer_ + at, run);
      done += run;
    }
  }

  std::atomic<uint64_t> readTotal_{0};
  std::atomic<uint64_t> writeTotal_{0};
  uint8_t buffer_[N] = {};
};

}  // namespace zarn
