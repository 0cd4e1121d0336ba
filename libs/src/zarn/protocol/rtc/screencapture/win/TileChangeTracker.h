#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// Finds the 64 x 64-pixel tiles of a 32-bit frame that changed since the frame before, by
// hashing each tile (XXH64, seed 0, fed 256 bytes of each row). Changed tiles next to each other
// in one band of 64 rows merge into one rectangle; bands never merge. The first frame, and the
// first after a size change or Invalidate, reports the whole frame. One thread at a time.
class TileChangeTracker {
 public:
  static constexpr int32_t kTileSize = 64;

  TileChangeTracker();
  ~TileChangeTracker();
  TileChangeTracker(const TileChangeTracker&) = delete;
  TileChangeTracker& operator=(const TileChangeTracker&) = delete;

  // Rectangles in band order, left to right within a band. Empty for a null frame, an empty
  // size or a stride shorter than a row.
  std::vector<Rect> FindChangedRects(const uint8_t* pixels, int64_t stride, Size size);
  void Invalidate() { valid_ = false; }
  bool IsValid() const { return valid_; }

 private:
  // Keeps the hashes when they belong to this size; answers whether they do.
  bool ResetIfNeeded(Size size);

  struct Columns;  // the incremental hash state of each tile column

  Size size_;
  int32_t bytesPerPixel_ = 0;
  int32_t tilesAcross_ = 0;
  int32_t tilesDown_ = 0;
  bool valid_ = false;
  std::vector<uint64_t> hashes_;  // tilesDown_ x tilesAcross_, row-major
  std::unique_ptr<Columns> columns_;
};

}  // namespace zarn
