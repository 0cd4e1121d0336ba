/*
 * Splits each frame into a grid of tiles, hashes each tile and compares the result with the hash
 * stored from the frame before. FindChangedRects checks its input, lets ResetIfNeeded keep or
 * rebuild the grid, then works band by band: reset the column states, feed the rows, compare and
 * merge. The new hashes replace the old ones in the same pass, so each accepted frame becomes the
 * baseline for the next.
 */
#include "zarn/protocol/rtc/screencapture/win/TileChangeTracker.h"

#include <algorithm>

// The hash inlined: a frame takes 256-byte steps per tile and row, where a call into the
// library per step would cost as much as the hashing.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zarn {

struct TileChangeTracker::Columns {
  std::vector<XXH64_state_t> states;
};

TileChangeTracker::TileChangeTracker() : columns_(std::make_unique<Columns>()) {}
TileChangeTracker::~TileChangeTracker() = default;

bool TileChangeTracker::ResetIfNeeded(Size size) {
  if (valid_ && size_ == size && bytesPerPixel_ == 4) return true;
  size_ = size;
  bytesPerPixel_ = 4;
  tilesAcross_ = (size.width + kTileSize - 1) / kTileSize;
  tilesDown_ = (size.height + kTileSize - 1) / kTileSize;
  // Rounding up gives partial tiles their own cells: 1000 x 100 pixels make 16 x 2. The zeros are
  // never compared, because a false answer keeps the caller from reporting by tile.
  hashes_.assign(size_t(tilesAcross_) * size_t(tilesDown_), 0);
  columns_->states.resize(size_t(tilesAcross_));
  return false;
}

std::vector<Rect> TileChangeTracker::FindChangedRects(const uint8_t* pixels, int64_t stride,
                                                      Size size) {
  std::vector<Rect> rects;
  // Rejected input returns before any state changes, so the stored hashes still describe the last
  // accepted frame.
  if (pixels == nullptr || size.width <= 0 || size.height <= 0 || stride < int64_t{size.width} * 4)
    return rects;
  const bool previous = ResetIfNeeded(size);
  const int64_t rowBytes = int64_t{size.width} * 4;
  constexpr int64_t kPieceBytes = kTileSize * 4;
  for (int32_t band = 0; band < tilesDown_; ++band) {
    const int32_t top = band * kTileSize;
    const int32_t rows = std::min(kTileSize, size.height - top);
    auto& states = columns_->states;
    for (auto& column : states) XXH64_reset(&column, 0);
    for (int32_t row = top; row < top + rows; ++row) {
      const uint8_t* line = pixels + int64_t{row} * stride;
      for (int32_t j = 0; j < tilesAcross_; ++j) {
        const int64_t offset = int64_t{j} * kPieceBytes;
        // The last column takes only what is left of the row, so stride padding never enters a
        // hash: at width 1000 it gets 4000 - 3840 = 160 bytes.
        XXH64_update(&states[size_t(j)], line + offset,
                     size_t(std::min(kPieceBytes, rowBytes - offset)));
      }
    }
    int32_t runStart = -1;
    // The extra step at j == tilesAcross_ counts as unchanged and closes a run that reaches the
    // right edge.
    for (int32_t j = 0; j <= tilesAcross_; ++j) {
      bool changed = false;
      if (j < tilesAcross_) {
        const uint64_t digest = XXH64_digest(&states[size_t(j)]);
        uint64_t& stored = hashes_[size_t(band) * size_t(tilesAcross_) + size_t(j)];
        changed = digest != stored;
        stored = digest;
      }
      // Without a baseline the digests are still stored, but no runs are gathered.
      if (!previous) continue;
      if (changed) {
        if (runStart < 0) runStart = j;
      } else if (runStart >= 0) {
        const int32_t x = kTileSize * runStart;
        rects.push_back({x, top, std::min(size.width, kTileSize * j) - x, rows});
        runStart = -1;
      }
    }
  }
  valid_ = true;
  if (!previous) rects.push_back({0, 0, size.width, size.height});
  return rects;
}

}  // namespace zarn
