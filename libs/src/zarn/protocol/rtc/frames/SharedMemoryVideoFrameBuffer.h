#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SharedMem.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// Plane pointers into the mapping and their strides in bytes; empty when unset. Planar YUV
// formats use all three; nv12 the luma and the interleaved chroma; rgba and bgra the first.
struct FramePlanes {
  std::array<uint8_t*, 3> data{};
  std::array<uint32_t, 3> stride{};
  bool IsEmpty() const { return data[0] == nullptr; }
};

// A video frame whose planes lie in a block shared between the desktop proxy, which allocates
// and draws it, and the RTC session proxy, which attaches by the block's path and the layout
// record and reads the planes in place. The block starts with the ring of dirty rectangles.
// Used by one thread at a time.
class SharedMemoryVideoFrameBuffer : public BitmapStorageInterface {
 public:
  explicit SharedMemoryVideoFrameBuffer(const LogComponentPtr& logger);

  // Allocation of a fresh block for one of the six planar formats, rows aligned to
  // max(alignment, 64) bytes; the frame starts black and the ring empty.
  bool AllocateI420(uint32_t width, uint32_t height, uint32_t alignment);
  bool AllocateI420_10bit(uint32_t width, uint32_t height, uint32_t alignment);
  bool AllocateI420_12bit(uint32_t width, uint32_t height, uint32_t alignment);
  bool AllocateI444(uint32_t width, uint32_t height, uint32_t alignment);
  bool AllocateI444_10bit(uint32_t width, uint32_t height, uint32_t alignment);
  bool AllocateI444_12bit(uint32_t width, uint32_t height, uint32_t alignment);

  // The 128-byte record the reader attaches by.
  std::string GetLayoutRecord() const;
  // Reader side: checks the record against the block's real length and sets the planes.
  bool AttachFromLayout(std::shared_ptr<SharedMem> block, std::string_view record);

  Size GetSize() const override;
  PixelFormat GetPixelFormat() const override { return static_cast<PixelFormat>(format_); }
  uint32_t GetStorageType() const override { return kSharedMemoryStorageType; }
  // Only the accessor of the frame's own format has planes; nv12 and the packed RGB formats
  // are reached through Planes() only.
  const I420Access* GetI420Access() const override { return std::get_if<I420Access>(&access_); }
  const I42010bitAccess* GetI42010bitAccess() const override {
    return std::get_if<I42010bitAccess>(&access_);
  }
  const I444Access* GetI444Access() const override { return std::get_if<I444Access>(&access_); }
  const I42012bitAccess* GetI42012bitAccess() const override {
    return std::get_if<I42012bitAccess>(&access_);
  }
  const I44410bitAccess* GetI44410bitAccess() const override {
    return std::get_if<I44410bitAccess>(&access_);
  }
  const I44412bitAccess* GetI44412bitAccess() const override {
    return std::get_if<I44412bitAccess>(&access_);
  }
  uint32_t Format() const { return format_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // The planes of the frame's format (empty before allocation or attach).
  const FramePlanes& Planes() const { return planes_; }
  const std::shared_ptr<SharedMem>& Block() const { return block_; }
  const colorspace::ColorSpaceInfo& GetColorSpace() const { return colorSpace_; }
  void SetColorSpace(const colorspace::ColorSpaceInfo& info) { colorSpace_ = info; }

  // The block's dirty-rectangle ring (writer and reader side).
  void AppendDirtyRects(std::span<const Rect> rects);
  std::vector<Rect> DrainDirtyRects();

 private:
  bool Allocate(uint32_t format, uint32_t width, uint32_t height, uint32_t alignment);
  void SetPlanes(const FramePlanes& planes);

  uint8_t* base_ = nullptr;
  std::shared_ptr<SharedMem> block_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  LogComponentPtr log_;
  FramePlanes planes_;
  std::variant<std::monostate, I420Access, I42010bitAccess, I42012bitAccess, I444Access,
               I44410bitAccess, I44412bitAccess>
      access_;
  uint32_t format_ = 0;
  colorspace::ColorSpaceInfo colorSpace_;
};

// The first storage of shared-memory type reachable from `storage`, or empty.
std::shared_ptr<SharedMemoryVideoFrameBuffer> FindSharedMemoryStorage(
    const std::shared_ptr<BitmapStorageInterface>& storage);

// Makes frames in shared memory for the six planar formats.
class SharedMemoryVideoFrameBufferFactory : public BitmapStorageFactory {
 public:
  explicit SharedMemoryVideoFrameBufferFactory(const LogComponentPtr& logger);
  // `options[0]` is the row alignment; any other format than the six yields empty.
  std::shared_ptr<SharedMemoryVideoFrameBuffer> Create(uint32_t pixelFormat, Size size,
                                                       const std::array<uint32_t, 2>& options);
  // The same for a compositor: the row-length alignment is the rows' alignment.
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override;

 private:
  LogComponentPtr log_;
};

}  // namespace zarn
