#pragma once

#include <cstdint>
#include <vector>

#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// Places a list of screen sizes without overlap in a compact arrangement within fixed bounds.
// Stateless apart from the bounds; any thread.
class PackedVirtualDisplayLayout {
 public:
  struct Position {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };
  struct Arrangement {
    std::vector<Position> positions;  // one per size, in the given order
    int32_t width = 0;
    int32_t height = 0;
  };

  static constexpr int32_t kMaxWidth = 8192;
  static constexpr int32_t kMaxHeight = 8192;

  explicit PackedVirtualDisplayLayout(int32_t maxWidth = kMaxWidth, int32_t maxHeight = kMaxHeight)
      : maxWidth_(maxWidth), maxHeight_(maxHeight) {}

  // Rows filled left to right in the given order (the sizes keep their order); of the row
  // widths that fit, the one giving the smallest bounding area wins, ties to the squarer one.
  // When nothing fits the bounds, every size in one row. An empty list: an empty arrangement.
  Arrangement Layout(const std::vector<Size>& sizes) const;

 private:
  int32_t maxWidth_;
  int32_t maxHeight_;
};

}  // namespace zarn
