#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// The three planes of an I420 frame: pointers and strides in bytes; empty when unset.
struct I420Planes {
  std::array<uint8_t*, 3> data{};
  std::array<int32_t, 3> stride{};
  bool IsEmpty() const { return data[0] == nullptr; }
};

// A storage whose pixels are I420 planes that can be read and written in place.
class I420BitmapStorage : public BitmapStorageInterface {
 public:
  PixelFormat GetPixelFormat() const override { return PixelFormat::I420; }
  virtual I420Planes GetI420Planes() const = 0;
  // The same planes through the accessor every storage offers.
  const I420Access* GetI420Access() const override;

 private:
  mutable I420Access access_;
};

// I420 planes on the heap, rows packed (chroma planes half the size, rounded up).
class HeapI420Storage : public I420BitmapStorage {
 public:
  explicit HeapI420Storage(Size size);
  Size GetSize() const override { return size_; }
  I420Planes GetI420Planes() const override { return planes_; }

 private:
  Size size_;
  std::unique_ptr<uint8_t[]> pixels_;  // not cleared: every user writes the whole frame
  I420Planes planes_;
};

// An I420 storage over memory its caller owns and keeps alive for the storage's lifetime.
class ExternalMemoryBackedFrame : public I420BitmapStorage {
 public:
  ExternalMemoryBackedFrame(Size size, const I420Planes& planes) : size_(size), planes_(planes) {}
  Size GetSize() const override { return size_; }
  I420Planes GetI420Planes() const override { return planes_; }

 private:
  Size size_;
  I420Planes planes_;
};

// Heap storages; I420 only (any other format yields empty).
class HeapBitmapStorageFactory : public BitmapStorageFactory {
 public:
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override;
};

// A copy of `frame` (in a new heap storage) on which each rectangle, clipped to the frame, is
// outlined one pixel wide in green (luma 149, chroma 43 and 21). Frames that are not I420 are
// returned as they are.
BitmapBuffer OutlineRects(const BitmapBuffer& frame, std::span<const Rect> rects);

}  // namespace zarn
