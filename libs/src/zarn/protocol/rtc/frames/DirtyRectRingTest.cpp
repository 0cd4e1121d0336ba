/*
 * Checks the ring by setting its two counters directly, calling the append and drain functions on
 * plain memory and reading the counters back. Moving the counters by hand lets a test pretend that
 * many entries are pending, or drain just a chosen range of them. Start values close to 2^32 make
 * the arithmetic run across the wrap.
 */
#include "zarn/protocol/rtc/frames/DirtyRectRing.h"

#include <cstring>

#include <gtest/gtest.h>

namespace zarn {
namespace {

struct Ring {
  alignas(8) uint8_t bytes[kDirtyRectRingSize] = {};
  // 0 selects the read counter and 1 the write counter, in the order of the block's header.
  uint32_t Counter(int which) const {
    uint32_t v;
    std::memcpy(&v, bytes + 4 * which, 4);
    return v;
  }
  void SetCounters(uint32_t read, uint32_t write) {
    std::memcpy(bytes, &read, 4);
    std::memcpy(bytes + 4, &write, 4);
  }
};

TEST(DirtyRectRingTest, RectanglesBeyondTheFreeEntriesMergeIntoTheFollowingOnes) {
  Ring ring;
  // Counters near the wrap of 32 bits: 1000 unread entries.
  const uint32_t read = 0xFFFFFF00u, write = read + 1000;
  // The write counter wraps to 744, which is also its entry index, while read has index 768. So 24
  // entries are free, and the 25th new rectangle lands on the oldest unread one.
  ring.SetCounters(read, write);
  std::vector<Rect> old;
  for (uint32_t i = 0; i < 6; ++i) old.push_back({int32_t(i), 0, 10, 10});
  // The entries the merged rectangles land on: the oldest unread ones.
  ring.SetCounters(read, read);
  AppendDirtyRects(ring.bytes, old);
  ring.SetCounters(read, write);

  std::vector<Rect> rects;
  for (int i = 0; i < 30; ++i) rects.push_back({100 + i, 200, 5, 5});
  AppendDirtyRects(ring.bytes, rects);
  EXPECT_EQ(ring.Counter(1), write + 30);
  EXPECT_EQ(ring.Counter(0), read);

  // Exposes just the 24 rectangles that found a free entry.
  ring.SetCounters(write, write + 24);
  const auto stored = DrainDirtyRects(ring.bytes);
  ASSERT_EQ(stored.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(stored[i], rects[i]);
  // Goes back to the six oldest entries, which took rectangles 24 to 29.
  ring.SetCounters(read, read + 6);
  const auto merged = DrainDirtyRects(ring.bytes);
  ASSERT_EQ(merged.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // Bounding box of {i, 0, 10, 10} and {124 + i, 200, 5, 5}.
    EXPECT_EQ(merged[i], (Rect{i, 0, 124 + i + 5 - i, 205})) << i;
  }
}

TEST(DirtyRectRingTest, TheReaderCopiesAtMost1024AndLeavesAtMost1024Unread) {
  struct Case {
    uint32_t pending;
    size_t copied;
    uint32_t advance;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{5, 5, 5}, Case{1024, 1024, 1024},
                        Case{2000, 1024, 1024}, Case{2048, 1024, 1024}, Case{3000, 1024, 1976}}) {
    Ring ring;
    // Only 16 steps before the wrap, so the cases from 1024 up carry the write counter past zero.
    const uint32_t read = 0xFFFFFFF0u;
    ring.SetCounters(read, read + c.pending);
    EXPECT_EQ(DrainDirtyRects(ring.bytes).size(), c.copied) << c.pending;
    EXPECT_EQ(ring.Counter(0), read + c.advance) << c.pending;
    EXPECT_EQ(ring.Counter(1), read + c.pending);
  }
}

TEST(DirtyRectRingTest, AnEmptyRingStoresInOrderAndDrainsOnce) {
  // Zeroed bytes are already a valid empty ring, as both counters are equal.
  Ring ring;
  const std::vector<Rect> rects{{1, 2, 3, 4}, {-5, -6, 7, 8}};
  AppendDirtyRects(ring.bytes, rects);
  EXPECT_EQ(DrainDirtyRects(ring.bytes), rects);
  EXPECT_TRUE(DrainDirtyRects(ring.bytes).empty());
}

}  // namespace
}  // namespace zarn
