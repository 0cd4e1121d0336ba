#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// The header of a shared-memory frame block: a read counter, a write counter and 1024 entries
// of four int32 (x, y, width, height), little-endian. Counters run freely modulo 2^32; an
// entry's index is its counter modulo 1024. One writer and one reader, each in its own process.
inline constexpr uint32_t kDirtyRectEntries = 1024;
inline constexpr uint64_t kDirtyRectRingSize = 8 + 16 * kDirtyRectEntries;  // 16,392

// Writer side: stores the rectangles in the free entries; once none is free, each further
// rectangle is merged into the entry it lands on (their bounding box). The write counter then
// grows by all of them at once, so the reader never sees a half-written entry as new.
void AppendDirtyRects(void* ring, std::span<const Rect> rects);

// Reader side: copies at most 1024 pending entries and advances the read counter so that at
// most 1024 entries stay unread.
std::vector<Rect> DrainDirtyRects(void* ring);

}  // namespace zarn
