#pragma once

namespace zarn {

// A width and a height.
template <typename T>
struct ZSizeT {
  T width{};
  T height{};
  friend bool operator==(const ZSizeT&, const ZSizeT&) = default;
};

}  // namespace zarn
