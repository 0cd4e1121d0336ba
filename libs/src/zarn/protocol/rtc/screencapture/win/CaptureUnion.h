#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zarn/display/screens/ScreenConfig.h"

namespace zarn {

// The smallest rectangle holding the capture rectangles of every screen; empty for none.
inline Rect UnionOfCaptureRects(const std::vector<ScreenConfig>& screens) {
  if (screens.empty()) return {};
  int64_t left = screens[0].capRect.x, top = screens[0].capRect.y;
  int64_t right = left + screens[0].capRect.width, bottom = top + screens[0].capRect.height;
  for (const auto& s : screens) {
    left = std::min<int64_t>(left, s.capRect.x);
    top = std::min<int64_t>(top, s.capRect.y);
    right = std::max<int64_t>(right, int64_t{s.capRect.x} + s.capRect.width);
    bottom = std::max<int64_t>(bottom, int64_t{s.capRect.y} + s.capRect.height);
  }
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

}  // namespace zarn
