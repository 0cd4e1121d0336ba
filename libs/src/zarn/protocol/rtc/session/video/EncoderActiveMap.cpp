/*
 * Keeps a map of 16x16 blocks that says which parts of a frame have to be encoded. MarkDirtyRects
 * fits the map to the frame size and then only sets blocks, so marks pile up from call to call
 * until SetAll or a write through Data clears them. ApplyToBitmap reads the same map to draw the
 * marked blocks onto a copy of a frame.
 */
#include "zarn/protocol/rtc/session/video/EncoderActiveMap.h"

#include <algorithm>

#include "zarn/graphics/BitmapStorage.h"

namespace zarn {
namespace {

struct BlockRect {
  int64_t x, y, w, h;
};

// Rounds the start down and the end up, so a block touched by one pixel counts whole: x 10 with
// width 10 gives block 0 and (20 + 15) / 16 = 2 blocks. The sums are 64-bit so that x + width
// cannot overflow.
BlockRect ToBlocks(const Rect& r) {
  const int64_t bx = r.x / 16, by = r.y / 16;
  return {bx, by, (int64_t{r.x} + r.width + 15) / 16 - bx,
          (int64_t{r.y} + r.height + 15) / 16 - by};
}

}  // namespace

EncoderActiveMap::EncoderActiveMap(const LogComponentPtr& parent)
    : log_(parent->CreateChild("rtc_venc_amap")),
      drectLog_(parent->CreateChild("rtc_venc_drect")) {}

void EncoderActiveMap::SetAll(uint8_t value) { std::fill(map_.begin(), map_.end(), value); }

bool EncoderActiveMap::MarkDirtyRects(std::span<const Rect> rects, int32_t width, int32_t height) {
  const int32_t across = static_cast<int32_t>((int64_t{width} + 15) / 16);
  const int32_t down = static_cast<int32_t>((int64_t{height} + 15) / 16);
  if (across != across_ || down != down_) {
    across_ = across;
    down_ = down;
    // Negative sizes are clamped to 0 first; cast directly to size_t they would ask for a huge
    // map.
    map_.assign(static_cast<size_t>(std::max(across, 0)) * static_cast<size_t>(std::max(down, 0)),
                1);
    return true;
  }
  // A rectangle that sticks out is dropped whole, not clipped, which keeps the fill below inside
  // map_.
  auto InMap = [this](const BlockRect& r) {
    return r.x >= 0 && r.y >= 0 && r.x + r.w <= across_ && r.y + r.h <= down_;
  };
  for (size_t i = 0; i < rects.size(); ++i) {
    const BlockRect b = ToBlocks(rects[i]);
    if (drectLog_->IsEnabled(Logger::Trace)) {
      drectLog_->Log(Logger::Trace,
                     "Dirty Rect: (x:{}, y:{}, w:{}, h:{}) -> activemap: (x:{}, y:{}, w:{}, h:{})",
                     rects[i].x, rects[i].y, rects[i].width, rects[i].height, b.x, b.y, b.w, b.h);
    }
    if (!InMap(b)) continue;
    // The next rectangle marks these blocks anyway, unless it lies outside the map and is
    // skipped itself.
    if (i + 1 < rects.size()) {
      const BlockRect n = ToBlocks(rects[i + 1]);
      // This also holds along a chain: if the next rectangle is left to its own successor, that
      // one covers these blocks too.
      if (n.x <= b.x && n.y <= b.y && n.x + n.w >= b.x + b.w && n.y + n.h >= b.y + b.h &&
          InMap(n)) {
        continue;
      }
    }
    for (int64_t y = b.y; y < b.y + b.h; ++y) {
      std::fill_n(map_.begin() + y * across_ + b.x, b.w, uint8_t{1});
    }
  }
  return !rects.empty();
}

BitmapBuffer EncoderActiveMap::ApplyToBitmap(const BitmapBuffer& frame) const {
  std::vector<Rect> blocks;
  for (int32_t y = 0; y < down_; ++y) {
    for (int32_t x = 0; x < across_; ++x) {
      if (map_[static_cast<size_t>(y) * static_cast<size_t>(across_) + static_cast<size_t>(x)]) {
        // Edge blocks are not trimmed to the frame: at height 1080 the last of 68 rows spans 1072
        // to 1088.
        blocks.push_back({x * 16, y * 16, 16, 16});
      }
    }
  }
  // The outlines go on a heap copy: the captured frame stays as it was. Rows and columns are
  // aligned to 2 so that the copy's chroma planes hold what a codec reads for an odd size.
  if (frame.GetPixelFormat() != PixelFormat::I420 || !frame.GetStorage()->HasPlaneAccess()) {
    return frame;
  }
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, frame.GetSize(), {2, 2});
  if (!storage) return frame;
  BitmapBuffer copy(storage);
  copy.SetScale(frame.GetScale());
  copy.SetColorSpace(frame.GetColorSpace());
  // The conversion overwrites the copy's pixels, so it has to come before the outlines.
  copy.ConvertTo(frame);
  copy.DrawRectOutlines(blocks);
  return copy;
}

}  // namespace zarn
