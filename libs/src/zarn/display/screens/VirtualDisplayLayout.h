#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn {

// Where a set of displays of given pixel sizes sits on the desktop. Pure computations: no
// system calls, no logging.
class VirtualDisplayLayout {
 public:
  struct Size {
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };
  struct Position {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };
  struct Result {
    std::vector<Position> positions;  // one per input size, in input order
    Size frame;                       // the bounding rectangle, its corner at (0, 0)
  };

  virtual ~VirtualDisplayLayout() = default;
  virtual Result Layout(const std::vector<Size>& sizes) const = 0;
};

// The displays in input order on one row, top edges at 0. Sizes are taken as they are.
class HorizontalVirtualDisplayLayout : public VirtualDisplayLayout {
 public:
  Result Layout(const std::vector<Size>& sizes) const override;
};

// The smallest arrangement of rows or columns within the limits: every display order (up to 6
// displays; four sorted orders up to 12) and every break between groups is tried, and the
// first connected candidate with the smallest key (fits, area, plain strip first, landscape,
// shorter long side, smaller perimeter) wins. More than 12 displays, or any size not positive,
// get the horizontal layout.
class PackedVirtualDisplayLayout : public VirtualDisplayLayout {
 public:
  static constexpr int32_t kDefaultMaxWidth = 8192;
  static constexpr int32_t kDefaultMaxHeight = 8192;
  static constexpr size_t kMaxDisplays = 12;
  static constexpr size_t kMaxPermutedDisplays = 6;

  PackedVirtualDisplayLayout() = default;
  PackedVirtualDisplayLayout(int32_t maxWidth, int32_t maxHeight)
      : maxWidth_(maxWidth), maxHeight_(maxHeight) {}

  Result Layout(const std::vector<Size>& sizes) const override;

 private:
  int32_t maxWidth_ = kDefaultMaxWidth;
  int32_t maxHeight_ = kDefaultMaxHeight;
};

}  // namespace zarn
