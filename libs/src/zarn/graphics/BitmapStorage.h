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
  // Clears the planes to black (luma 16, chroma 128).
  void FillBlack() const;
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

// Creates frame storages. CreateChecked is the entry every caller uses: it refuses sizes that no
// frame of the system can have before the factory allocates anything.
class BitmapStorageFactory {
 public:
  static constexpr int32_t kMaxSide = 32768;
  static constexpr uint64_t kMaxPixels = 268435456;  // 16,384 x 16,384

  virtual ~BitmapStorageFactory() = default;
  // A new storage, or empty on failure. `options` are the factory's own further arguments.
  virtual std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                         std::span<const uint32_t> options) = 0;
  // Calls Create only when both sides lie in 0..32,768 and the frame has at most 268,435,456
  // pixels; otherwise empty.
  std::shared_ptr<BitmapStorageInterface> CreateChecked(PixelFormat format, Size size,
                                                        std::span<const uint32_t> options = {});
};

// Heap storages; I420 only (any other format yields empty).
class HeapBitmapStorageFactory : public BitmapStorageFactory {
 public:
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 std::span<const uint32_t> options) override;
};

// A copy of `frame` (in a new heap storage) on which each rectangle, clipped to the frame, is
// outlined one pixel wide in green (luma 149, chroma 43 and 21). Frames that are not I420 are
// returned as they are.
BitmapBuffer OutlineRects(const BitmapBuffer& frame, std::span<const Rect> rects);

}  // namespace zarn
