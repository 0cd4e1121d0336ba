#pragma once

// Desktop pictures for the software encoders' tests and benchmarks, handed over as the capture
// hands them: each frame a composited capture over one screen, with the rectangles that changed.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"
#include "zarn/protocol/rtc/screencapture/testing/TestScreenBuffer.h"

namespace zarn::test {

// One screen at the desktop's origin, composed into `format` with `colorSpace`.
class CompositedDesktop {
 public:
  explicit CompositedDesktop(PixelFormat format = PixelFormat::I420,
                             const colorspace::ColorSpaceInfo& colorSpace = {})
      : compositor_(Logger::Instance()->CreateComponent("desktop", {})) {
    compositor_.SetOutputFormat(format, colorSpace);
  }

  // A frame over `screen`; no rectangles means the whole screen changed.
  BitmapBuffer Frame(const BitmapBuffer& screen, std::vector<Rect> dirty = {}) {
    const Size size = screen.GetSize();
    if (dirty.empty()) dirty.push_back({0, 0, size.width, size.height});
    compositor_.Ingest(std::make_shared<TestScreenBuffer>("0", size, std::move(dirty), screen));
    return compositor_.MakeComposedFrame().frame;
  }

 private:
  CaptureCompositor compositor_;
};

// A still desktop with lines of "text" (dark glyph blocks on a light page) scrolled up by
// `scroll` rows, in any planar format; samples above 8 bits are the 8-bit values shifted up.
inline BitmapBuffer TextDesktop(PixelFormat format, int32_t width, int32_t height, int scroll = 0) {
  CPUMemoryBitmapStorageFactory factory;
  auto storage = factory.Create(format, {width, height}, {});
  const YuvPlanarAccess* planes = storage ? storage->GetPlanarAccess() : nullptr;
  if (planes == nullptr) return BitmapBuffer();
  const bool wide = format == PixelFormat::I420_10bit || format == PixelFormat::I444_10bit ||
                    format == PixelFormat::I444_12bit || format == PixelFormat::I420_12bit;
  const int shift = format == PixelFormat::I444_12bit || format == PixelFormat::I420_12bit ? 4
                    : wide                                                                 ? 2
                                                                                           : 0;
  const bool halved = format == PixelFormat::I420 || format == PixelFormat::I420_10bit ||
                      format == PixelFormat::I420_12bit;
  auto put = [&](uint8_t* row, int32_t x, int value) {
    if (wide) {
      const uint16_t sample = static_cast<uint16_t>(value << shift);
      std::memcpy(row + x * 2, &sample, 2);
    } else {
      row[x] = static_cast<uint8_t>(value);
    }
  };
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = planes->DataY() + y * planes->StrideY();
    const int32_t line = (y + scroll) / 16, inLine = (y + scroll) % 16;
    for (int32_t x = 0; x < width; ++x) {
      // A window frame on the left, then glyph-like blocks on lines of the page.
      int value = x < 48 ? 60 + (y % 64) : 235;
      if (x >= 64 && inLine >= 3 && inLine < 13) {
        const uint32_t glyph = static_cast<uint32_t>((x / 8) * 2654435761u ^ line * 40503u);
        if ((glyph >> 7) % 5 != 0 && (x % 8) < 6) value = 30 + static_cast<int>(glyph % 40);
      }
      put(row, x, value);
    }
  }
  const int32_t chromaWidth = halved ? (width + 1) / 2 : width;
  const int32_t chromaHeight = halved ? (height + 1) / 2 : height;
  for (int32_t y = 0; y < chromaHeight; ++y) {
    uint8_t* u = planes->DataU() + y * planes->StrideU();
    uint8_t* v = planes->DataV() + y * planes->StrideV();
    for (int32_t x = 0; x < chromaWidth; ++x) {
      const bool frame = x < (halved ? 24 : 48);
      put(u, x, frame ? 150 : 128);
      put(v, x, frame ? 100 : 128);
    }
  }
  return BitmapBuffer(storage);
}

}  // namespace zarn::test
