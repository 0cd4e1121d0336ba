#pragma once

namespace zarn {

// A two-component vector: a point or a size, in whatever unit its user states.
template <typename T>
struct VUduvaV {
  T x{};
  T y{};
  friend bool operator==(const VUduvaV&, const VUduvaV&) = default;
};

}  // namespace zarn
