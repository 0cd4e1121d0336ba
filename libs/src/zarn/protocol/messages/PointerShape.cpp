#include "zarn/protocol/messages/PointerShape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

// The hash compiled in (the same code as the library): the pollers hash every picture they
// take, and the library's exported streaming update takes about a fifth more instructions per
// byte than the inlined one; nor does a process that never names a pointer shape load libxxhash.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zarn {

namespace {

void PutLittleEndian(uint8_t* out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t ScalePercent(double scaleFactor) {
  const double percent = std::trunc(scaleFactor * 100.0);
  // A factor outside what the field can hold (or not a number) is pinned to its range.
  if (!(percent > 0)) return 0;
  if (percent >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(percent);
}

double PointerScaleFactor(int cursorWidth) { return std::max(1.0, cursorWidth / 32.0); }

std::string PointerShapeId(int32_t hotspotX, int32_t hotspotY, int32_t scalePercent, int32_t width,
                           int32_t height, std::span<const uint8_t> pixels) {
  uint8_t header[20];
  PutLittleEndian(header + 0, hotspotX);
  PutLittleEndian(header + 4, hotspotY);
  PutLittleEndian(header + 8, scalePercent);
  PutLittleEndian(header + 12, width);
  PutLittleEndian(header + 16, height);

  XXH32_state_t state;
  XXH32_reset(&state, 0);
  XXH32_update(&state, header, sizeof header);
  XXH32_update(&state, pixels.data(), pixels.size());
  // Lowercase hexadecimal without leading zeros, as "{:x}" writes it.
  char text[8];
  const auto written = std::to_chars(text, text + sizeof text, XXH32_digest(&state), 16);
  return std::string(text, written.ptr);
}

std::string PointerShapeId(const rtcproto::Point& hotspot, const rtcproto::Image& image) {
  const std::string& data = image.data();
  return PointerShapeId(hotspot.x(), hotspot.y(), static_cast<int32_t>(image.scale_percent()),
                        image.size().width(), image.size().height(),
                        {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

}  // namespace zarn
