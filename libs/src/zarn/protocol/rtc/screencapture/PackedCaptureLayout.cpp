/*
 * Measures the bounding box of the capture rectangles and, when it is too large, has
 * PackedVirtualDisplayLayout place the even-rounded sizes, then copies only the resulting
 * positions back. Every check that can return false comes before the first write, so a rejected
 * list is never half changed.
 */
#include "zarn/protocol/rtc/screencapture/PackedCaptureLayout.h"

#include <algorithm>
#include <numeric>

#include "zarn/display/screens/VirtualDisplayLayout.h"

namespace zarn {

bool ApplyPackedCaptureLayout(std::vector<ScreenConfig>& screens) {
  if (screens.size() < 2 || screens.size() > 12) return false;
  for (const auto& s : screens)
    if (s.capRect.width < 1 || s.capRect.height < 1) return false;
  // The edges are 64-bit so that x + width cannot overflow for a screen far out on the desktop.
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& s : screens) {
    left = std::min<int64_t>(left, s.capRect.x);
    top = std::min<int64_t>(top, s.capRect.y);
    right = std::max<int64_t>(right, int64_t{s.capRect.x} + s.capRect.width);
    bottom = std::max<int64_t>(bottom, int64_t{s.capRect.y} + s.capRect.height);
  }
  if (right - left <= PackedVirtualDisplayLayout::kDefaultMaxWidth &&
      bottom - top <= PackedVirtualDisplayLayout::kDefaultMaxHeight)
    return false;

  // Indices are sorted instead of the records, so the caller's list keeps its order; arrangement
  // position i belongs to screens[order[i]].
  std::vector<size_t> order(screens.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& l = screens[a];
    const auto& r = screens[b];
    if (l.localRect.x != r.localRect.x) return l.localRect.x < r.localRect.x;
    if (l.localRect.y != r.localRect.y) return l.localRect.y < r.localRect.y;
    return l.id < r.id;
  });
  // Rounds up to even: 3841 becomes 3842, 3840 stays.
  auto even = [](int32_t v) { return static_cast<int32_t>((int64_t{v} + 1) & ~int64_t{1}); };
  std::vector<VirtualDisplayLayout::Size> sizes;
  for (size_t i : order)
    sizes.push_back({even(screens[i].capRect.width), even(screens[i].capRect.height)});

  const auto arrangement = PackedVirtualDisplayLayout().Layout(sizes);
  // A missing position would make the write-back below read past the end.
  if (arrangement.frame.width > PackedVirtualDisplayLayout::kDefaultMaxWidth ||
      arrangement.frame.height > PackedVirtualDisplayLayout::kDefaultMaxHeight ||
      arrangement.positions.size() != sizes.size())
    return false;
  for (size_t i = 0; i < order.size(); ++i) {
    screens[order[i]].capRect.x = arrangement.positions[i].x;
    screens[order[i]].capRect.y = arrangement.positions[i].y;
  }
  return true;
}

}  // namespace zarn
