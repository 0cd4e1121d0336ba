/*
 * Gives tests a planar YUV frame whose three planes lie one after another in a single heap vector.
 * The constructor sizes the vector once and points the access struct of the chosen format into it;
 * Fill and Y then work through those pointers, so the vector must not be resized afterwards.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/graphics/BitmapBuffer.h"

namespace zarn::test {

// An 8-bit i420 or i444 frame in heap memory, rows `stride` bytes apart, for tests that need
// readable planes: screen images and the output frames of a test factory.
class HeapPlanarStorage : public BitmapStorageInterface {
 public:
  // Chroma sizes are rounded up, so odd dimensions keep their last row and column. An I420 frame
  // of 5x3 with stride 8 gets 2 chroma rows of 4 bytes: 24 + 2 * 8 = 40 bytes, U at offset 24 and
  // V at 32.
  HeapPlanarStorage(PixelFormat format, Size size, int64_t stride) : format_(format), size_(size) {
    const bool halved = format == PixelFormat::I420;
    const int64_t chromaRows = halved ? (size.height + 1) / 2 : size.height;
    const int64_t chromaStride = halved ? (stride + 1) / 2 : stride;
    bytes_.assign(static_cast<size_t>(stride * size.height + 2 * chromaStride * chromaRows), 0);
    YuvPlanarAccess& planes = format == PixelFormat::I420 ? static_cast<YuvPlanarAccess&>(i420_)
                                                          : static_cast<YuvPlanarAccess&>(i444_);
    planes.dataY = bytes_.data();
    planes.dataU = planes.dataY + stride * size.height;
    planes.dataV = planes.dataU + chromaStride * chromaRows;
    planes.strideY = stride;
    planes.strideU = planes.strideV = chromaStride;
  }
  Size GetSize() const override { return size_; }
  PixelFormat GetPixelFormat() const override { return format_; }
  const I420Access* GetI420Access() const override {
    // Only the struct matching the format was filled in, so the other one is never handed out.
    return format_ == PixelFormat::I420 ? &i420_ : nullptr;
  }
  const I444Access* GetI444Access() const override {
    return format_ == PixelFormat::I444 ? &i444_ : nullptr;
  }

  // Sets every sample of the three planes.
  void Fill(uint8_t y, uint8_t u, uint8_t v) {
    const YuvPlanarAccess& p = *GetPlanarAccess();
    // Plane sizes come from the distances between the plane pointers, so row padding beyond the
    // width is filled as well.
    const size_t lumaBytes = static_cast<size_t>(p.dataU - p.dataY);
    const size_t chromaBytes = static_cast<size_t>(p.dataV - p.dataU);
    std::fill(bytes_.begin(), bytes_.begin() + lumaBytes, y);
    std::fill(bytes_.begin() + lumaBytes, bytes_.begin() + lumaBytes + chromaBytes, u);
    std::fill(bytes_.begin() + lumaBytes + chromaBytes, bytes_.end(), v);
  }
  // Reads one luma sample; x and y are not checked against the size.
  uint8_t Y(int32_t x, int32_t y) const {
    const auto* p = GetPlanarAccess();
    return p->dataY[y * p->strideY + x];
  }

 private:
  PixelFormat format_;
  Size size_;
  std::vector<uint8_t> bytes_;
  I420Access i420_;
  I444Access i444_;
};

}  // namespace zarn::test
