#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "zarn/graphics/BitmapBuffer.h"

namespace libyuv {
struct YuvConstants;
}

namespace zarn {

// The three planes of an I420 frame as a plain value (pointers and strides in bytes), for code
// that hands them to a codec; empty when unset.
struct I420Planes {
  std::array<uint8_t*, 3> data{};
  std::array<int32_t, 3> stride{};
  bool IsEmpty() const { return data[0] == nullptr; }
};

// One heap block holding every plane of one pixel format, aligned by the row-length alignment
// so that a pool can recycle it whole. The pixels of a new storage are not cleared.
class AllocatedMemoryBackedFrame : public BitmapStorageInterface {
 public:
  // Empty for a format without a heap layout (12, 13, 19, 23 and those without a name), for a
  // negative size or when the block cannot be allocated. The row length W' is the width raised
  // to the row-length alignment, and for I42010bit and I42012bit also to an even number.
  static std::shared_ptr<AllocatedMemoryBackedFrame> Create(PixelFormat format, Size size,
                                                            BitmapStorageFactory::Align align);
  ~AllocatedMemoryBackedFrame() override;
  AllocatedMemoryBackedFrame(const AllocatedMemoryBackedFrame&) = delete;
  AllocatedMemoryBackedFrame& operator=(const AllocatedMemoryBackedFrame&) = delete;

  Size GetSize() const override { return size_; }
  PixelFormat GetPixelFormat() const override { return format_; }
  uint32_t GetStorageType() const override { return kHeapStorageType; }
  const I420Access* GetI420Access() const override { return Get<I420Access>(); }
  const I42010bitAccess* GetI42010bitAccess() const override { return Get<I42010bitAccess>(); }
  const I444Access* GetI444Access() const override { return Get<I444Access>(); }
  const I42012bitAccess* GetI42012bitAccess() const override { return Get<I42012bitAccess>(); }
  const I44410bitAccess* GetI44410bitAccess() const override { return Get<I44410bitAccess>(); }
  const I444BiPlanarAccess* GetI444BiPlanarAccess() const override {
    return Get<I444BiPlanarAccess>();
  }
  const I44412bitAccess* GetI44412bitAccess() const override { return Get<I44412bitAccess>(); }
  const ARGB8Access* GetARGB8Access() const override { return Get<ARGB8Access>(); }
  const NV12Access* GetNV12Access() const override { return Get<NV12Access>(); }
  const P016Access* GetP016Access() const override { return Get<P016Access>(); }
  const AB30Access* GetAB30Access() const override { return Get<AB30Access>(); }
  const AYUVAccess* GetAYUVAccess() const override { return Get<AYUVAccess>(); }
  const P010Access* GetP010Access() const override { return Get<P010Access>(); }
  const RGBA16FloatAccess* GetRGBA16FloatAccess() const override {
    return Get<RGBA16FloatAccess>();
  }

  // The samples each 4:2:0 chroma plane holds: floor(W'/2) by floor(H'/2) of the aligned size
  // (so ceil(W/2) by ceil(H/2) when both alignments are at least 2). The 10- and 12-bit 4:2:0
  // layouts always hold ceil(W/2) by ceil(H/2): their W' is even and their chroma planes are of
  // full height.
  Size ChromaSize420() const { return chroma420_; }
  // The block's length in bytes.
  size_t BlockSize() const { return blockSize_; }
  const uint8_t* Block() const { return block_; }

  using Access =
      std::variant<std::monostate, I420Access, ARGB8Access, AB30Access, AYUVAccess,
                   RGBA16FloatAccess, NV12Access, P016Access, I444Access, I444BiPlanarAccess,
                   I42010bitAccess, I42012bitAccess, I44410bitAccess, I44412bitAccess, P010Access>;

 private:
  AllocatedMemoryBackedFrame() = default;
  template <typename A>
  const A* Get() const {
    return std::get_if<A>(&access_);
  }

  uint8_t* block_ = nullptr;
  size_t blockSize_ = 0;
  size_t blockAlign_ = 1;
  Size size_;
  PixelFormat format_ = PixelFormat::Unknown;
  Size chroma420_;
  Access access_;
};

// Planes that belong to the storage's creator (a decoder's image, a cursor bitmap). The creator
// makes it empty, writes the three members and keeps the planes alive and unchanged while the
// storage is in use; the storage never frees them.
class ExternalMemoryBackedFrame : public BitmapStorageInterface {
 public:
  Size GetSize() const override { return size; }
  PixelFormat GetPixelFormat() const override { return pixelFormat; }
  uint32_t GetStorageType() const override { return kExternalMemoryStorageType; }
  const I420Access* GetI420Access() const override { return std::get_if<I420Access>(&access); }
  const ARGB8Access* GetARGB8Access() const override { return std::get_if<ARGB8Access>(&access); }
  const NV12Access* GetNV12Access() const override { return std::get_if<NV12Access>(&access); }
  const I444Access* GetI444Access() const override { return std::get_if<I444Access>(&access); }
  const AB30Access* GetAB30Access() const override { return std::get_if<AB30Access>(&access); }
  const AYUVAccess* GetAYUVAccess() const override { return std::get_if<AYUVAccess>(&access); }

  Size size;
  PixelFormat pixelFormat = PixelFormat::Unknown;
  std::variant<std::monostate, I420Access, ARGB8Access, NV12Access, I444Access, AB30Access,
               AYUVAccess>
      access;
};

// A caller-memory storage over I420 planes.
std::shared_ptr<ExternalMemoryBackedFrame> MakeExternalI420Frame(Size size,
                                                                 const I420Planes& planes);

// Makes heap storages (AllocatedMemoryBackedFrame).
class CPUMemoryBitmapStorageFactory : public BitmapStorageFactory {
 public:
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override;
};

// Copies `size.height` rows of `size.width * bytesPerSample` bytes, stepping each address by its
// stride.
void CopyPlane(const uint8_t* source, int64_t sourceStride, uint8_t* destination,
               int64_t destinationStride, Size size, int32_t bytesPerSample);

// `region` widened to a multiple of `granule` pixels (moved left when the widened region would
// pass the bound's right edge), then clipped to `bound`.
Rect AlignRegionWidth(const Rect& region, int32_t granule, const Rect& bound);
// `region` grown to even position and size, then clipped to `bound` shrunk to even position and
// size, so that 4:2:0 chroma covers it exactly.
Rect ExpandRegionToEven(const Rect& region, const Rect& bound);

// The 4:2:0 chroma samples a storage holds: a heap storage floor(W'/2) by floor(H'/2) of its
// aligned size, other heap-typed storages at least floor(W/2) by floor(H/2), every other layout
// (decoders, shared memory) ceil(W/2) by ceil(H/2).
Size ChromaExtent420(const BitmapStorageInterface& storage);

// libyuv's full-range YUV-to-RGB constants for a matrix code: BT.709 for 1, BT.2020 for 9 and
// 10, BT.601 for everything else.
const libyuv::YuvConstants* GetYuvConstantsForMatrix(int32_t matrix);

}  // namespace zarn
