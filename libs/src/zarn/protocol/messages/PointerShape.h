#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zarn/protocol/messages/geometry.pb.h"

namespace zarn {

// An image's scale_percent: the scale factor (1.0 = 100) times 100, truncated toward zero.
uint32_t ScalePercent(double scaleFactor);

// A pointer's scale factor: the system's cursor width divided by 32, but at least 1.0.
double PointerScaleFactor(int cursorWidth);

// The id of a pointer shape: the XXH32 digest (seed 0) of hot-spot x, hot-spot y, scale percent,
// width and height, each as four little-endian bytes, followed by the pixel bytes; written as
// lowercase hexadecimal without leading zeros. Equal shapes have equal ids across sessions.
std::string PointerShapeId(int32_t hotspotX, int32_t hotspotY, int32_t scalePercent, int32_t width,
                           int32_t height, std::span<const uint8_t> pixels);

// The same id for a shape as it is reported (hot spot and image with size, scale and pixels).
std::string PointerShapeId(const rtcproto::Point& hotspot, const rtcproto::Image& image);

}  // namespace zarn
