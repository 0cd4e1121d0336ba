#include "zarn/protocol/rtc/session/watermark/StaticWatermark.h"

#include <algorithm>

namespace zarn {
namespace {

// Where the text starts along one axis of a screen that starts at `origin` and spans `extent`,
// for part 0 (left or top), 1 (centre or middle) or 2 (right or bottom); never before the
// origin, so that a text wider (or taller) than the screen starts at its edge.
int32_t Place(int32_t origin, int32_t extent, int32_t text, int part) {
  const int64_t free = static_cast<int64_t>(extent) - text;
  int64_t start = origin;
  if (part == 1) start += free / 2;  // truncated toward zero
  if (part == 2) start += free;
  return static_cast<int32_t>(std::clamp<int64_t>(start, origin, INT32_MAX));
}

}  // namespace

WatermarkPoint StaticWatermark::StaticWatermarkEntity::GetPosition(
    const TimeVal& /*now*/, const ZSizeT<int32_t>& textSize) {
  int column = 0;
  int row = 0;
  switch (positionBit_) {
    case 1:
      column = 0, row = 0;
      break;
    case 2:
      column = 1, row = 0;
      break;
    case 4:
      column = 2, row = 0;
      break;
    case 8:
      column = 0, row = 1;
      break;
    case 16:
      column = 1, row = 1;
      break;
    case 32:
      column = 2, row = 1;
      break;
    case 64:
      column = 0, row = 2;
      break;
    case 128:
      column = 1, row = 2;
      break;
    case 256:
      column = 2, row = 2;
      break;
    default:
      break;
  }
  return {Place(screen_.x, screen_.width, textSize.width, column),
          Place(screen_.y, screen_.height, textSize.height, row)};
}

void StaticWatermark::SetScreens(const std::vector<WatermarkRect>& screens) {
  entities_.clear();
  for (const WatermarkRect& screen : screens) {
    for (int bit = kTopLeft; bit <= kBottomRight; bit <<= 1) {
      if (positionMask_ & bit) entities_.emplace_back(screen, bit);
    }
  }
}

std::vector<WatermarkEntity*> StaticWatermark::GetEntities() {
  std::vector<WatermarkEntity*> entities;
  entities.reserve(entities_.size());
  for (StaticWatermarkEntity& entity : entities_) entities.push_back(&entity);
  return entities;
}

}  // namespace zarn
