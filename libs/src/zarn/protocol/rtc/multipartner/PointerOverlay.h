#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "zarn/base/VUduvaV.h"
#include "zarn/config/StaticTables.h"
#include "zarn/protocol/rtc/input/MousePointerCapturer.h"

namespace zarn {

// A participant's colour: red, green, blue and alpha from 0 to 1 (the palette's own type).
using RgbaColor = PartnerColor;

// A colour component as the byte the overlay's border and colour comparisons use: 1.0 gives
// 255, 0.5 gives 127. Components outside 0 to 1 keep the low eight bits of the product.
inline uint8_t ColorComponentByte(double component) {
  const double scaled = std::floor(component * 255.99999);
  if (!(scaled > -1e15 && scaled < 1e15)) return 0;
  return static_cast<uint8_t>(static_cast<int64_t>(scaled));
}

// Two colours are the same when all four components give the same byte.
inline bool SameColor(const RgbaColor& a, const RgbaColor& b) {
  return ColorComponentByte(a.red) == ColorComponentByte(b.red) &&
         ColorComponentByte(a.green) == ColorComponentByte(b.green) &&
         ColorComponentByte(a.blue) == ColorComponentByte(b.blue) &&
         ColorComponentByte(a.alpha) == ColorComponentByte(b.alpha);
}

// A floating pointer marker on the local desktop with an optional name label. The window that
// implements it lives on the agent's UI thread; every call comes on that thread. Deleting
// through the interface destroys the whole window.
class PointerOverlay {
 public:
  virtual ~PointerOverlay() = default;
  virtual void Show(bool visible) = 0;
  // An empty name hides the label.
  virtual void SetName(const std::string& name) = 0;
  // A desktop point in physical screen pixels; the pointer's tip lands on it.
  virtual void MoveTo(const VUduvaV<double>& point) = 0;
  virtual void SetColor(const RgbaColor& color) = 0;
  virtual void SetPointerImage(const MousePointerCapturerInterface::PointerImage& image) = 0;
};

}  // namespace zarn
