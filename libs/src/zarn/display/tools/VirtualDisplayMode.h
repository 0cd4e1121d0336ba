#pragma once

#include <compare>
#include <cstdint>

namespace zarn {

// One mode a virtual display offers. The flag takes part only in ordering and equality; only
// width, height and refresh rate reach the driver.
struct VirtualDisplayMode {
  int32_t width = 0;
  int32_t height = 0;
  bool flag = false;
  double refreshRate = 0;

  friend bool operator==(const VirtualDisplayMode& a, const VirtualDisplayMode& b) {
    return a.width == b.width && a.height == b.height && a.refreshRate == b.refreshRate &&
           a.flag == b.flag;
  }
  friend std::partial_ordering operator<=>(const VirtualDisplayMode& a,
                                           const VirtualDisplayMode& b) {
    if (auto c = a.width <=> b.width; c != 0) return c;
    if (auto c = a.height <=> b.height; c != 0) return c;
    if (auto c = a.refreshRate <=> b.refreshRate; c != 0) return c;
    return a.flag <=> b.flag;
  }
};

}  // namespace zarn
