/*
 * Computes positions and a frame size for a list of displays, either as one plain row or by a
 * search. The search crosses display orders, cut masks and stacking direction: Place builds each
 * candidate, a key ranks it, and Connected rejects arrangements that fall apart into islands.
 * Lists the search cannot handle go to the plain row. The size limits are a preference, so a frame
 * larger than them can come back.
 */
#include "zarn/display/screens/VirtualDisplayLayout.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <tuple>

namespace zarn {

VirtualDisplayLayout::Result HorizontalVirtualDisplayLayout::Layout(
    const std::vector<Size>& sizes) const {
  Result result;
  result.positions.reserve(sizes.size());
  int32_t x = 0;
  int32_t height = 0;
  for (const Size& size : sizes) {
    result.positions.push_back({x, 0});
    x += size.width;
    height = std::max(height, size.height);
  }
  result.frame = {x, height};
  return result;
}

namespace {

using Size = VirtualDisplayLayout::Size;
using Position = VirtualDisplayLayout::Position;
constexpr size_t kMax = PackedVirtualDisplayLayout::kMaxDisplays;

// One candidate arrangement, on the stack: the search allocates nothing per candidate.
struct Candidate {
  std::array<Position, kMax> positions;  // by display index
  int64_t width = 0;
  int64_t height = 0;
};

// Cuts `order` into groups after every position whose bit is set in `mask` (and after the last)
// and stacks the groups as rows or as columns.
void Place(const std::vector<Size>& sizes, const std::array<uint8_t, kMax>& order, size_t n,
           uint32_t mask, bool rows, Candidate& out) {
  int64_t offset = 0;  // of the current group, across the groups
  int64_t along = 0;   // within the current group
  int64_t thickness = 0;
  int64_t longest = 0;
  for (size_t p = 0; p < n; ++p) {
    const Size& size = sizes[order[p]];
    const int64_t length = rows ? size.width : size.height;
    const int64_t across = rows ? size.height : size.width;
    out.positions[order[p]] =
        rows ? Position{static_cast<int32_t>(along), static_cast<int32_t>(offset)}
             : Position{static_cast<int32_t>(offset), static_cast<int32_t>(along)};
    along += length;
    thickness = std::max(thickness, across);
    // Two 1920x1080 displays with mask 1 close a group after the first: as rows the second lands
    // at (0, 1080), as columns at (1920, 0).
    if (p + 1 == n || (mask >> p) & 1u) {
      longest = std::max(longest, along);
      offset += thickness;
      along = 0;
      thickness = 0;
    }
  }
  out.width = rows ? longest : offset;
  out.height = rows ? offset : longest;
}

// True when an edge is shared over more than a point: squares of side 100 at (0, 0) and (100, 100)
// meet only at a corner and do not count.
bool Touch(const Position& a, const Size& sa, const Position& b, const Size& sb) {
  const int64_t ax = a.x, ay = a.y, aw = sa.width, ah = sa.height;
  const int64_t bx = b.x, by = b.y, bw = sb.width, bh = sb.height;
  if ((ax + aw == bx || bx + bw == ax) && ay < by + bh && by < ay + ah) return true;
  return (ay + ah == by || by + bh == ay) && ax < bx + bw && bx < ax + aw;
}

// Whether a walk over shared edges from display 0 reaches every display.
bool Connected(const std::vector<Size>& sizes, const Candidate& c, size_t n) {
  if (n == 0) return true;
  std::array<bool, kMax> seen{};
  std::array<uint8_t, kMax> stack{};
  size_t top = 0;
  stack[top++] = 0;
  seen[0] = true;
  size_t reached = 1;
  while (top > 0) {
    const uint8_t i = stack[--top];
    for (uint8_t j = 0; j < n; ++j) {
      if (seen[j] || !Touch(c.positions[i], sizes[i], c.positions[j], sizes[j])) continue;
      // Marked when pushed, so each index enters the stack at most once and kMax slots suffice.
      seen[j] = true;
      ++reached;
      stack[top++] = j;
    }
  }
  return reached == n;
}

using Key = std::tuple<int, int64_t, int, int, int64_t, int64_t>;

}  // namespace

VirtualDisplayLayout::Result PackedVirtualDisplayLayout::Layout(
    const std::vector<Size>& sizes) const {
  const size_t n = sizes.size();
  if (n == 0) return {};
  const bool allPositive = std::all_of(sizes.begin(), sizes.end(),
                                       [](const Size& s) { return s.width > 0 && s.height > 0; });
  // Longer lists would overrun the fixed arrays. The row returned here is not checked against the
  // limits.
  if (!allPositive || n > kMaxDisplays) return HorizontalVirtualDisplayLayout().Layout(sizes);

  std::array<uint8_t, kMax> identity{};
  std::iota(identity.begin(), identity.begin() + n, 0);
  std::vector<std::array<uint8_t, kMax>> orders;
  if (n <= kMaxPermutedDisplays) {
    size_t permutations = 1;
    for (size_t i = 2; i <= n; ++i) permutations *= i;
    orders.reserve(permutations);
    auto order = identity;
    // The identity is the lowest permutation, so the loop visits all n! orders and leaves the
    // given one at index 0, which `plain` below relies on.
    do {
      orders.push_back(order);
    } while (std::next_permutation(order.begin(), order.begin() + n));
  } else {
    auto sortedBy = [&](auto value) {
      auto order = identity;
      std::stable_sort(order.begin(), order.begin() + n,
                       [&](uint8_t a, uint8_t b) { return value(sizes[a]) > value(sizes[b]); });
      return order;
    };
    orders.reserve(4);
    orders.push_back(identity);
    orders.push_back(sortedBy([](const Size& s) { return int64_t{s.height}; }));
    orders.push_back(sortedBy([](const Size& s) { return int64_t{s.width}; }));
    orders.push_back(sortedBy([](const Size& s) { return int64_t{s.width} * s.height; }));
  }

  // One bit per gap between neighbours in the order; n is at least 1 here. Three displays in all 6
  // orders make 6 * 4 * 2 = 48 candidates.
  const uint32_t masks = 1u << (n - 1);
  Candidate candidate;
  Candidate best;
  Key bestKey;
  bool found = false;
  for (size_t o = 0; o < orders.size(); ++o) {
    for (uint32_t mask = 0; mask < masks; ++mask) {
      for (const bool rows : {true, false}) {
        Place(sizes, orders[o], n, mask, rows, candidate);
        const int64_t w = candidate.width;
        const int64_t h = candidate.height;
        const bool exceeds = w > maxWidth_ || h > maxHeight_;
        const bool plain = o == 0 && mask == 0 && rows && !exceeds;
        // Compared left to right: fitting the limits, smaller area, the given order in one row,
        // not being taller than wide, then the shorter long side. When both fit, two 1920x1080
        // displays tie on area and the plain 3840x1080 row beats the 1920x2160 stack.
        const Key key{exceeds ? 1 : 0,           w * h,          plain ? 0 : 1,
                      !exceeds && w < h ? 1 : 0, std::max(w, h), 2 * (w + h)};
        // Only a strictly smaller key replaces the best, so ties keep the earlier candidate, and
        // the connectivity walk runs only for would-be winners.
        if (found && !(key < bestKey)) continue;
        if (!Connected(sizes, candidate, n)) continue;
        best = candidate;
        bestKey = key;
        found = true;
      }
    }
  }

  Result result;
  // Positions are stored by display index, so they follow the input whatever order won.
  result.positions.assign(best.positions.begin(), best.positions.begin() + n);
  result.frame = {static_cast<int32_t>(best.width), static_cast<int32_t>(best.height)};
  return result;
}

}  // namespace zarn
