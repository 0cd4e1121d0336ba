#pragma once

#include <cstdint>
#include <string>

#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// One capturable screen as capture reports it. Rectangles are relative to the virtual-screen
// origin; `capRect` places the screen in the composed capture frame (the packed capture layout
// may move it), `localRect` is where it sits on the desktop and is never rewritten.
struct ScreenConfig {
  std::string id;  // physical screens "0", "1", ... in enumeration order; virtual "vd.N"
  Rect capRect;
  Rect localRect;
  Size numPixels;
  bool primary = false;
  float scale = 1.0f;
  bool isVirtual = false;
  int32_t refreshRate = 0;  // of the current display mode, in Hz

  friend bool operator==(const ScreenConfig&, const ScreenConfig&) = default;
};

}  // namespace zarn
