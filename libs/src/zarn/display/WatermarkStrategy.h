#pragma once

#include <cstdint>
#include <vector>

#include "zarn/base/TimeVal.h"
#include "zarn/graphics/ZSize.h"

namespace zarn {

// A screen's available area in desktop coordinates.
struct WatermarkRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const WatermarkRect&, const WatermarkRect&) = default;
};

// The top-left corner of a text window in desktop coordinates.
struct WatermarkPoint {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const WatermarkPoint&, const WatermarkPoint&) = default;
};

// Where one watermark window goes.
class WatermarkEntity {
 public:
  virtual ~WatermarkEntity() = default;
  // The window's top-left corner at `now` for a text of `textSize`.
  virtual WatermarkPoint GetPosition(const TimeVal& now, const ZSizeT<int32_t>& textSize) = 0;
};

// A placement of watermark windows over the screens. Owned and used by the overlay manager on
// the Qt main thread only.
class WatermarkStrategy {
 public:
  virtual ~WatermarkStrategy() = default;
  // Drops every entity and makes new ones for these screens.
  virtual void SetScreens(const std::vector<WatermarkRect>& screens) = 0;
  // The current entities, in the order they were made; valid until the next SetScreens.
  virtual std::vector<WatermarkEntity*> GetEntities() = 0;
  // How often per second the windows are refreshed.
  virtual uint32_t GetUpdatesPerSecond() = 0;
};

}  // namespace zarn
