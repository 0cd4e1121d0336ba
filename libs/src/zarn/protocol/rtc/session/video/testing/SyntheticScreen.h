#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/BitmapStorage.h"

namespace zarn::test {

// Synthetic desktop frames for codec tests and benchmarks: a still desktop (gradient, a grid of
// icons) with a window whose text scrolls, drawn into caller-owned I420 planes.
class SyntheticScreen {
 public:
  SyntheticScreen(int32_t width, int32_t height)
      : SyntheticScreen(width, height, {width / 8, height / 8, width * 5 / 8, height * 5 / 8}) {}
  SyntheticScreen(int32_t width, int32_t height, const Rect& window)
      : width_(width), height_(height), window_(window) {}

  const Rect& Window() const { return window_; }

  // The still desktop over the whole frame.
  void DrawDesktop(uint8_t* y, int32_t sy, uint8_t* u, int32_t su, uint8_t* v, int32_t sv) const {
    for (int32_t row = 0; row < height_; ++row) {
      for (int32_t col = 0; col < width_; ++col) {
        const bool icon = (col % 96) < 48 && (row % 96) < 48 && col < 200;
        y[row * sy + col] = icon ? static_cast<uint8_t>(60 + (col * 7 + row * 3) % 120)
                                 : static_cast<uint8_t>(40 + (row * 64) / (height_ ? height_ : 1));
      }
    }
    for (int32_t row = 0; row < (height_ + 1) / 2; ++row) {
      std::memset(u + row * su, 150, static_cast<size_t>((width_ + 1) / 2));
      std::memset(v + row * sv, 110, static_cast<size_t>((width_ + 1) / 2));
    }
  }

  // A whole I420 frame in memory of its own: the desktop with the window's text scrolled by
  // `offset` pixels.
  BitmapBuffer Scrolled(int32_t offset) const {
    CPUMemoryBitmapStorageFactory factory;
    auto storage = factory.Create(PixelFormat::I420, {width_, height_}, {});
    const I420Access* p = storage ? storage->GetI420Access() : nullptr;
    if (p == nullptr) return BitmapBuffer();
    const auto sy = static_cast<int32_t>(p->strideY), su = static_cast<int32_t>(p->strideU),
               sv = static_cast<int32_t>(p->strideV);
    DrawDesktop(p->dataY, sy, p->dataU, su, p->dataV, sv);
    DrawText(offset, window_, p->dataY, sy, p->dataU, su, p->dataV, sv);
    return BitmapBuffer(storage);
  }

  // The window's text scrolled by `offset` pixels; `area` is the part of the frame to draw
  // (clipped to the window). Text is black glyph cells on white.
  void DrawText(int32_t offset, const Rect& area, uint8_t* y, int32_t sy, uint8_t* u, int32_t su,
                uint8_t* v, int32_t sv) const {
    const int32_t x0 = std::max(area.x, window_.x), y0 = std::max(area.y, window_.y);
    const int32_t x1 = std::min(area.x + area.width, window_.x + window_.width);
    const int32_t y1 = std::min(area.y + area.height, window_.y + window_.height);
    for (int32_t row = y0; row < y1; ++row) {
      const int32_t line = (row - window_.y + offset) / 14;
      const int32_t inLine = (row - window_.y + offset) % 14;
      for (int32_t col = x0; col < x1; ++col) {
        const int32_t cell = (col - window_.x) / 8;
        const int32_t inCell = (col - window_.x) % 8;
        const uint32_t glyph =
            Hash(static_cast<uint32_t>(line) * 131u + static_cast<uint32_t>(cell));
        const bool blank = (glyph & 7) == 0 || inLine >= 10 || inCell >= 6;
        const bool ink = !blank && ((glyph >> (inLine * 2 + inCell / 3)) & 1);
        y[row * sy + col] = ink ? 20 : 235;
      }
    }
    for (int32_t row = y0 / 2; row < (y1 + 1) / 2; ++row) {
      std::memset(u + row * su + x0 / 2, 128, static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
      std::memset(v + row * sv + x0 / 2, 128, static_cast<size_t>((x1 + 1) / 2 - x0 / 2));
    }
  }

 private:
  static uint32_t Hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
  }

  int32_t width_;
  int32_t height_;
  Rect window_;
};

}  // namespace zarn::test
