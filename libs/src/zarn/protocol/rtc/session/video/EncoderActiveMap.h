#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// One byte per 16x16 block of the frame, row-major: 1 marks a block to encode, 0 one to skip.
class EncoderActiveMap {
 public:
  explicit EncoderActiveMap(const LogComponentPtr& parent);

  // Marks the blocks the rectangles cover. A frame whose size in blocks differs from the map's
  // gets a new map with every block marked, and its rectangles are not looked at. Returns
  // whether anything was marked (a new map, or a non-empty list).
  bool MarkDirtyRects(std::span<const Rect> rects, int32_t width, int32_t height);
  // Every block to `value` (size kept).
  void SetAll(uint8_t value);
  // A copy of the frame with every marked block outlined in green.
  BitmapBuffer ApplyToBitmap(const BitmapBuffer& frame) const;

  int32_t BlocksAcross() const { return across_; }
  int32_t BlocksDown() const { return down_; }
  uint8_t* Data() { return map_.data(); }
  const std::vector<uint8_t>& Map() const { return map_; }
  // Whether the overlay replaces the map (the "rtc_venc_drect" component at DEBUG or finer).
  bool OverlayEnabled() const { return drectLog_->IsEnabled(Logger::Debug); }

 private:
  LogComponentPtr log_;
  LogComponentPtr drectLog_;
  int32_t across_ = 0;
  int32_t down_ = 0;
  std::vector<uint8_t> map_;
};

}  // namespace zarn
