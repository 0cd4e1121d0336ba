/*
 * Passes changed rectangles from one process to another through raw shared memory, without a lock.
 * Each side advances its own counter: appending fills or merges entries and then moves the write
 * counter, draining copies entries out and then moves the read counter. Each loads the other
 * side's counter with acquire and publishes its own with release, which orders the entry accesses
 * against the counter that covers them.
 */
#include "zarn/protocol/rtc/frames/DirtyRectRing.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zarn {
namespace {

std::atomic_ref<uint32_t> ReadCounter(void* ring) {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(ring));
}
std::atomic_ref<uint32_t> WriteCounter(void* ring) {
  return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(ring)[1]);
}
// 1024 divides 2^32, so the index runs on smoothly when a counter wraps: 0xFFFFFFFF gives entry
// 1023 and 0 gives entry 0.
uint8_t* Entry(void* ring, uint32_t counter) {
  return static_cast<uint8_t*>(ring) + 8 + 16 * (counter % kDirtyRectEntries);
}

Rect Load(const uint8_t* entry) {
  int32_t v[4];
  std::memcpy(v, entry, sizeof v);
  return {v[0], v[1], v[2], v[3]};
}
void Store(uint8_t* entry, const Rect& r) {
  const int32_t v[4] = {r.x, r.y, r.width, r.height};
  std::memcpy(entry, v, sizeof v);
}

Rect Union(const Rect& a, const Rect& b) {
  const int64_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  // Summed in 64 bits because x + width can pass INT32_MAX.
  const int64_t right = std::max(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t bottom = std::max(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  auto clamp = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), clamp(right - left),
          clamp(bottom - top)};
}

}  // namespace

void AppendDirtyRects(void* ring, std::span<const Rect> rects) {
  const uint32_t write = WriteCounter(ring).load(std::memory_order_relaxed);
  const uint32_t read = ReadCounter(ring).load(std::memory_order_acquire);
  // Unsigned subtraction holds across the wrap: read 0xFFFFFF00 and write 744 give 1000 pending.
  const uint32_t pending = write - read;
  uint32_t free = pending < kDirtyRectEntries ? kDirtyRectEntries - pending : 0;
  for (size_t i = 0; i < rects.size(); ++i) {
    uint8_t* entry = Entry(ring, write + static_cast<uint32_t>(i));
    if (free > 0) {
      Store(entry, rects[i]);
      --free;
    } else {
      // With 1024 pending, this index is that of the oldest unread entry, which grows to cover
      // both rectangles.
      Store(entry, Union(Load(entry), rects[i]));
    }
  }
  WriteCounter(ring).fetch_add(static_cast<uint32_t>(rects.size()), std::memory_order_release);
}

std::vector<Rect> DrainDirtyRects(void* ring) {
  const uint32_t read = ReadCounter(ring).load(std::memory_order_relaxed);
  const uint32_t write = WriteCounter(ring).load(std::memory_order_acquire);
  const uint32_t pending = write - read;
  const uint32_t n = std::min(pending, kDirtyRectEntries);
  std::vector<Rect> rects;
  rects.reserve(n);
  for (uint32_t i = 0; i < n; ++i) rects.push_back(Load(Entry(ring, read + i)));
  // Entries older than the newest 1024 were overwritten or merged; skip them.
  const uint32_t advance = pending > n + kDirtyRectEntries ? pending - kDirtyRectEntries : n;
  // With 3000 pending, n is 1024 and 3000 > 2048, so the counter moves by 1976 and 1024 stay
  // unread.
  ReadCounter(ring).fetch_add(advance, std::memory_order_release);
  return rects;
}

}  // namespace zarn
