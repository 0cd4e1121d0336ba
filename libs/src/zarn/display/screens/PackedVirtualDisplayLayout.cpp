/*
 * Searches for a compact arrangement by packing the same list once per candidate row limit and
 * keeping the best result that fits. Layout first raises negative sides to 0, then collects the
 * limits, and Shelves turns each limit into positions and a bounding box. The order is kept, so
 * positions match the input by index.
 */
#include "zarn/display/screens/PackedVirtualDisplayLayout.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

namespace zarn {
namespace {

// Shelf packing: sizes go left to right until the next would pass `rowLimit`, then a new row
// starts below the tallest of the row before.
PackedVirtualDisplayLayout::Arrangement Shelves(const std::vector<Size>& sizes, int64_t rowLimit) {
  PackedVirtualDisplayLayout::Arrangement out;
  int64_t x = 0, y = 0, rowHeight = 0, width = 0;
  for (const Size& s : sizes) {
    // With x at 0, a size wider than the limit stays in the current row.
    if (x > 0 && x + s.width > rowLimit) {
      y += rowHeight;
      x = 0;
      rowHeight = 0;
    }
    out.positions.push_back({static_cast<int32_t>(std::min<int64_t>(x, INT32_MAX)),
                             static_cast<int32_t>(std::min<int64_t>(y, INT32_MAX))});
    x += s.width;
    rowHeight = std::max<int64_t>(rowHeight, s.height);
    width = std::max(width, x);
  }
  // Sums run in 64 bits and are capped only on output, so an overlong row cannot wrap to a small
  // width that would pass the bounds.
  out.width = static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX));
  out.height = static_cast<int32_t>(std::min<int64_t>(y + rowHeight, INT32_MAX));
  return out;
}

}  // namespace

PackedVirtualDisplayLayout::Arrangement PackedVirtualDisplayLayout::Layout(
    const std::vector<Size>& sizes) const {
  if (sizes.empty()) return {};
  std::vector<Size> clean = sizes;
  for (Size& s : clean) {
    s.width = std::max(s.width, 0);
    s.height = std::max(s.height, 0);
  }
  // Every distinct row limit worth trying is the width of some run of consecutive sizes.
  std::vector<int64_t> limits;
  for (size_t i = 0; i < clean.size(); ++i) {
    int64_t run = 0;
    for (size_t j = i; j < clean.size(); ++j) {
      run += clean[j].width;
      limits.push_back(run);
    }
  }
  std::sort(limits.begin(), limits.end());
  limits.erase(std::unique(limits.begin(), limits.end()), limits.end());

  std::optional<Arrangement> best;
  uint64_t bestArea = std::numeric_limits<uint64_t>::max();
  int64_t bestSkew = std::numeric_limits<int64_t>::max();
  for (const int64_t limit : limits) {
    Arrangement a = Shelves(clean, limit);
    if (a.width > maxWidth_ || a.height > maxHeight_) continue;
    const uint64_t area = uint64_t(a.width) * uint64_t(a.height);
    const int64_t skew = std::abs(int64_t{a.width} - a.height);
    // Two 1920x1080 sizes give limits 1920 and 3840 with equal areas; the skews are 240 and 2760,
    // so the stacked 1920x2160 wins.
    if (!best || area < bestArea || (area == bestArea && skew < bestSkew)) {
      best = std::move(a);
      bestArea = area;
      bestSkew = skew;
    }
  }
  if (best) return *best;
  // This result can exceed the bounds, so callers must not take them as guaranteed.
  return Shelves(clean, std::numeric_limits<int64_t>::max());
}

}  // namespace zarn
