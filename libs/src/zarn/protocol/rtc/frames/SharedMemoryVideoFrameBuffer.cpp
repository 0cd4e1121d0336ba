/*
 * Keeps a video frame's planes in a shared memory block, behind a header that holds the
 * dirty-rectangle ring. On the writing side the factory picks an allocation by format, which sizes
 * the block, creates it, points the planes into it and paints them black. The layout record then
 * describes those planes as offsets, and the attaching side checks it against its own mapping
 * before turning them back into pointers. Both ways end in SetPlanes, which selects the accessor
 * that matches the format.
 */
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"

#include <algorithm>
#include <cstring>

#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/frames/DirtyRectRing.h"

namespace zarn {
namespace {

// Little-endian image of the colour space: six int32, the HDR flag as a uint32, ten floats of
// the mastering metadata and the two light levels; 76 bytes, no padding.
std::array<uint8_t, kFrameColorSpaceSize> EncodeColorSpace(const colorspace::ColorSpaceInfo& c) {
  std::array<uint8_t, kFrameColorSpaceSize> out{};
  size_t at = 0;
  auto put = [&](auto value) {
    // Each value must be four bytes wide, since exactly four are copied. The shifts then fix the
    // byte order whatever the host's is. DecodeColorSpace has to read the fields in this same
    // order, as nothing in the bytes marks them.
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(bits >> (8 * i));
  };
  const auto& m = c.masteringMetadata;
  put(c.primaries), put(c.transfer), put(c.matrix), put(c.range);
  put(c.chromaSitingHorizontal), put(c.chromaSitingVertical);
  // Widened first: a bool is narrower than the four bytes that put copies.
  put(uint32_t{c.hasHDR});
  for (const auto& p : {m.primaryR, m.primaryG, m.primaryB, m.whitePoint}) put(p.x), put(p.y);
  put(m.luminanceMax), put(m.luminanceMin);
  put(c.maxContentLightLevel), put(c.maxFrameAverageLightLevel);
  return out;
}

// Mirrors EncodeColorSpace field by field: each get takes the next four bytes, so adding, dropping
// or moving a field in one function means the same change in the other.
colorspace::ColorSpaceInfo DecodeColorSpace(const std::array<uint8_t, kFrameColorSpaceSize>& in) {
  size_t at = 0;
  auto get = [&]<typename T>(T& value) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t{in[at++]} << (8 * i);
    std::memcpy(&value, &bits, 4);
  };
  colorspace::ColorSpaceInfo c;
  auto& m = c.masteringMetadata;
  get(c.primaries), get(c.transfer), get(c.matrix), get(c.range);
  get(c.chromaSitingHorizontal), get(c.chromaSitingVertical);
  // Read through a uint32_t because get writes four bytes, too many for the bool; any nonzero
  // value counts as true.
  uint32_t hdr = 0;
  get(hdr);
  c.hasHDR = hdr != 0;
  // Pointers, so that get fills the metadata itself and not copies of its points.
  for (auto* p : {&m.primaryR, &m.primaryG, &m.primaryB, &m.whitePoint}) get(p->x), get(p->y);
  get(m.luminanceMax), get(m.luminanceMin);
  get(c.maxContentLightLevel), get(c.maxFrameAverageLightLevel);
  return c;
}

struct Shape {
  bool chromaHalved;
  uint32_t bytesPerSample;
};
// The 10-bit and 12-bit formats share a shape, as both store a sample in two bytes. Formats
// outside these six, such as nv12 and packed RGB, have none, so Allocate and the factory refuse
// them although GetLayoutRecord can describe them.
std::optional<Shape> ShapeOf(uint32_t format) {
  switch (format) {
    case kPixelFormatI420:
      return Shape{true, 1};
    case kPixelFormatI42010:
      return Shape{true, 2};
    case kPixelFormatI42012:
      return Shape{true, 2};
    case kPixelFormatI444:
      return Shape{false, 1};
    case kPixelFormatI44410:
      return Shape{false, 2};
    case kPixelFormatI44412:
      return Shape{false, 2};
    default:
      return std::nullopt;
  }
}

// The black fill of every storage writes 4:2:0 chroma floor(W/2) by floor(H/2); these planes hold
// ceil(W/2) by ceil(H/2), so odd sizes get their last chroma column and row here.
void ClearOddChromaEdge(const FramePlanes& planes, uint64_t width, uint64_t height,
                        uint32_t bytesPerSample, uint16_t neutral) {
  // For a width of 5 the fill covers chroma columns 0 and 1 while cw is 3, so column 2 is set
  // below. An even width or height needs nothing.
  const uint64_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  auto put = [&](uint8_t* plane, uint64_t stride, uint64_t x, uint64_t y) {
    uint8_t* at = plane + y * stride + x * bytesPerSample;
    // Low byte first: a neutral value of 512 is stored as 0x00, 0x02.
    at[0] = static_cast<uint8_t>(neutral);
    if (bytesPerSample == 2) at[1] = static_cast<uint8_t>(neutral >> 8);
  };
  for (int p = 1; p < 3; ++p) {
    if (width & 1) {
      for (uint64_t y = 0; y < ch; ++y) put(planes.data[p], planes.stride[p], cw - 1, y);
    }
    if (height & 1) {
      for (uint64_t x = 0; x < cw; ++x) put(planes.data[p], planes.stride[p], x, ch - 1);
    }
  }
}

}  // namespace

SharedMemoryVideoFrameBuffer::SharedMemoryVideoFrameBuffer(const LogComponentPtr& logger)
    : log_(logger->CreateChild("rtc_fbshm")) {}

Size SharedMemoryVideoFrameBuffer::GetSize() const {
  return {static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
}

bool SharedMemoryVideoFrameBuffer::AllocateI420(uint32_t w, uint32_t h, uint32_t a) {
  return Allocate(kPixelFormatI420, w, h, a);
}
bool SharedMemoryVideoFrameBuffer::AllocateI420_10bit(uint32_t w, uint32_t h, uint32_t a) {
  return Allocate(kPixelFormatI42010, w, h, a);
}
bool SharedMemoryVideoFrameBuffer::AllocateI420_12bit(uint32_t w, uint32_t h, uint32_t a) {
  return Allocate(kPixelFormatI42012, w, h, a);
}
bool SharedMemoryVideoFrameBuffer::AllocateI444(uint32_t w, uint32_t h, uint32_t a) {
  return Allocate(kPixelFormatI444, w, h, a);
}
bool SharedMemoryVideoFrameBuffer::AllocateI444_10bit(uint32_t w, uint32_t h, uint32_t a) {
  return Allocate(kPixelFormatI44410, w, h, a);
}
bool SharedMemoryVideoFrameBuffer::AllocateI444_12bit(uint32_t w, uint32_t h, uint32_t a) {
  return Allocate(kPixelFormatI44412, w, h, a);
}

// Nothing in the frame changes until the block exists, so a failed call leaves the earlier block,
// planes and size in place.
bool SharedMemoryVideoFrameBuffer::Allocate(uint32_t format, uint32_t width, uint32_t height,
                                            uint32_t alignment) {
  const auto shape = ShapeOf(format);
  if (!shape) return false;
  // Sizes in 64 bits, and at most 4 GiB strides: a huge frame fails instead of wrapping into a
  // small block that the planes would overrun.
  const uint64_t a = std::max<uint32_t>(alignment, 64);
  // The row length in samples, rounded up by division so that the alignment need not be a power of
  // two. A width of 100 with alignment 0 gives a = 64 and s = 128.
  const uint64_t s = (uint64_t{width} + a - 1) / a * a;
  const uint64_t h = height;
  const uint64_t h2 = (h + 1) >> 1;
  const uint64_t b = shape->bytesPerSample;
  const uint64_t lumaStride = b * s;
  // Half the luma row, rounded up to whole samples. With s = 128 that is 64 bytes for 8-bit 4:2:0
  // and 128 bytes for two-byte samples; an odd s of 65 gives 33 and 66 bytes, both 33 samples.
  const uint64_t chromaStride =
      !shape->chromaHalved ? lumaStride : (b == 1 ? (s + 1) >> 1 : (s + 1) & ~uint64_t{1});
  const uint64_t chromaRows = shape->chromaHalved ? h2 : h;
  const uint64_t lumaBytes = lumaStride * h;
  const uint64_t chromaBytes = chromaStride * chromaRows;
  const uint64_t total = kFrameBlockHeader + lumaBytes + 2 * chromaBytes;
  // A chroma stride is never larger than the luma stride, so this one test also covers the casts
  // of both to 32 bits below. The second limit is 1 TiB for the whole block.
  if (lumaStride > UINT32_MAX || total > (uint64_t{1} << 40)) {
    log_->Log(Logger::Error, "Shm alloc failed");
    return false;
  }
  auto block = std::make_shared<SharedMem>();
  if (!block->CreateSealed(total)) {
    log_->Log(Logger::Error, "Shm alloc failed");
    return false;
  }
  base_ = static_cast<uint8_t*>(block->Data());
  // Equal counters mean an empty ring. The entries need no clearing: an append stores into each
  // one before any later append merges into it.
  std::memset(base_, 0, 8);  // both ring counters
  FramePlanes planes;
  // The planes follow the header back to back. An I420 frame of 100 by 50 with 64-sample alignment
  // has 6400 luma bytes and 1600 per chroma plane, so U starts 6400 and V 8000 bytes after Y.
  planes.data = {base_ + kFrameBlockHeader, base_ + kFrameBlockHeader + lumaBytes,
                 base_ + kFrameBlockHeader + lumaBytes + chromaBytes};
  planes.stride = {static_cast<uint32_t>(lumaStride), static_cast<uint32_t>(chromaStride),
                   static_cast<uint32_t>(chromaStride)};
  block_ = std::move(block);
  width_ = width;
  height_ = height;
  // Must be set before SetPlanes, which chooses the accessor by it; FillBlack takes no arguments
  // and so depends on the frame's state being complete.
  format_ = format;
  SetPlanes(planes);
  FillBlack();
  if (shape->chromaHalved) {
    // Neutral chroma is half the sample range: 2^7 for 8 bits, 2^9 for 10 and 2^11 for 12. The
    // 4:4:4 formats skip this, as their chroma has no halved size to round.
    const uint16_t neutral =
        format == kPixelFormatI420 ? 128 : (format == kPixelFormatI42010 ? 512 : 2048);
    ClearOddChromaEdge(planes, width, height, shape->bytesPerSample, neutral);
  }
  return true;
}

void SharedMemoryVideoFrameBuffer::SetPlanes(const FramePlanes& planes) {
  planes_ = planes;
  // Dropped first, so that empty planes, or a format without an accessor such as nv12, make every
  // typed getter return null and never leave pointers into an earlier block.
  access_ = std::monostate{};
  if (planes.IsEmpty()) return;
  // The access types share their field names, so one generic lambda fills whichever type the
  // format calls for.
  auto fill = [&](auto access) {
    access.dataY = planes.data[0];
    access.dataU = planes.data[1];
    access.dataV = planes.data[2];
    access.strideY = planes.stride[0];
    access.strideU = planes.stride[1];
    access.strideV = planes.stride[2];
    access_ = access;
  };
  switch (format_) {
    case kPixelFormatI420:
      return fill(I420Access{});
    case kPixelFormatI42010:
      return fill(I42010bitAccess{});
    case kPixelFormatI42012:
      return fill(I42012bitAccess{});
    case kPixelFormatI444:
      return fill(I444Access{});
    case kPixelFormatI44410:
      return fill(I44410bitAccess{});
    case kPixelFormatI44412:
      return fill(I44412bitAccess{});
    default:
      return;
  }
}

std::string SharedMemoryVideoFrameBuffer::GetLayoutRecord() const {
  FrameRecord record;
  // Offsets from the start of the block, since each process may map it at a different address.
  auto offset = [&](int p) { return static_cast<uint64_t>(planes_.data[p] - base_); };
  // Before an allocation or attach there are no pointers to subtract, so the plane fields keep
  // their defaults while format, size and colour space are still written.
  if (planes_.IsEmpty()) {
  } else if (format_ == kPixelFormatNV12) {
    SetNv12Planes(record, offset(0), offset(1), planes_.stride[0], planes_.stride[1]);
  } else if (format_ == kPixelFormatRGBA || format_ == kPixelFormatBGRA) {
    SetPackedPlane(record, offset(0), planes_.stride[0]);
  } else {
    for (int p = 0; p < 3; ++p) {
      record.planeOffset[p] = offset(p);
      record.planeStride[p] = planes_.stride[p];
    }
  }
  record.pixelFormat = format_;
  record.width = width_;
  record.height = height_;
  record.colorSpace = EncodeColorSpace(colorSpace_);
  return EncodeFrameRecord(record);
}

bool SharedMemoryVideoFrameBuffer::AttachFromLayout(std::shared_ptr<SharedMem> block,
                                                    std::string_view layout) {
  // Cleared up front, so a failed attach leaves the frame without planes; the earlier block, size,
  // format and colour space stay until a record is accepted.
  SetPlanes({});
  if (!block || !block->Data()) return false;
  // The block's size is its sealed length (SharedMem::AttachSessionBlock): the layout is checked
  // against what can never shrink.
  const FrameCheck check = CheckSharedMemoryFrame(layout, block->Size());
  if (!check.accepted) {
    for (const auto& line : check.errors) log_->Log(Logger::Error, line);
    return false;
  }
  // The check accepted every plane of the format: each lies in the block with a 32-bit stride.
  const auto record = DecodeFrameRecord(layout);
  // Both results are dereferenced without a test, relying on the check above having accepted this
  // same record.
  const auto list = FramePlanesOf(*record);
  base_ = static_cast<uint8_t*>(block->Data());
  // A format with fewer than three planes leaves the remaining pointers null and strides zero.
  FramePlanes planes;
  for (size_t p = 0; p < list->count; ++p) {
    planes.data[p] = base_ + list->planes[p].offset;
    planes.stride[p] = static_cast<uint32_t>(list->planes[p].stride);
  }
  // Holding the block keeps the mapping that the plane pointers refer to. Unlike Allocate,
  // attaching leaves the ring counters alone, so rectangles appended earlier are still pending for
  // DrainDirtyRects.
  block_ = std::move(block);
  width_ = record->width;
  height_ = record->height;
  format_ = record->pixelFormat;
  SetPlanes(planes);
  colorSpace_ = DecodeColorSpace(record->colorSpace);
  return true;
}

void SharedMemoryVideoFrameBuffer::AppendDirtyRects(std::span<const Rect> rects) {
  // The qualifier is needed: the plain name would find this member function instead of the ring's.
  // Without a block the rectangles are dropped.
  if (block_) zarn::AppendDirtyRects(block_->Data(), rects);
}

std::vector<Rect> SharedMemoryVideoFrameBuffer::DrainDirtyRects() {
  return block_ ? zarn::DrainDirtyRects(block_->Data()) : std::vector<Rect>{};
}

std::shared_ptr<SharedMemoryVideoFrameBuffer> FindSharedMemoryStorage(
    const std::shared_ptr<BitmapStorageInterface>& storage) {
  return std::dynamic_pointer_cast<SharedMemoryVideoFrameBuffer>(
      BitmapStorageInterface::FindStorageOfType(storage, kSharedMemoryStorageType));
}

SharedMemoryVideoFrameBufferFactory::SharedMemoryVideoFrameBufferFactory(
    const LogComponentPtr& logger)
    : log_(logger->CreateChild("shm_factory")) {}

std::shared_ptr<SharedMemoryVideoFrameBuffer> SharedMemoryVideoFrameBufferFactory::Create(
    uint32_t pixelFormat, Size size, const std::array<uint32_t, 2>& options) {
  // Negative sizes are refused before the casts below, where -1 would become 4294967295. These
  // refusals return empty without a log line, while a failed allocation logs one.
  if (!ShapeOf(pixelFormat) || size.width < 0 || size.height < 0) return nullptr;
  auto frame = std::make_shared<SharedMemoryVideoFrameBuffer>(log_);
  const auto w = static_cast<uint32_t>(size.width), h = static_cast<uint32_t>(size.height);
  bool ok = false;
  // No default is needed, as ShapeOf has already limited the format to these six. Only options[0]
  // is read.
  switch (pixelFormat) {
    case kPixelFormatI420:
      ok = frame->AllocateI420(w, h, options[0]);
      break;
    case kPixelFormatI42010:
      ok = frame->AllocateI420_10bit(w, h, options[0]);
      break;
    case kPixelFormatI42012:
      ok = frame->AllocateI420_12bit(w, h, options[0]);
      break;
    case kPixelFormatI444:
      ok = frame->AllocateI444(w, h, options[0]);
      break;
    case kPixelFormatI44410:
      ok = frame->AllocateI444_10bit(w, h, options[0]);
      break;
    case kPixelFormatI44412:
      ok = frame->AllocateI444_12bit(w, h, options[0]);
      break;
  }
  if (!ok) {
    log_->Log(Logger::Error, "shm failed init");
    return nullptr;
  }
  return frame;
}

std::shared_ptr<BitmapStorageInterface> SharedMemoryVideoFrameBufferFactory::Create(
    PixelFormat format, Size size, Align align) {
  // A negative row length becomes 0 here, not a huge unsigned value, and Allocate then raises it
  // to its minimum of 64.
  const auto alignment = static_cast<uint32_t>(std::max(align.rowLength, 0));
  // The cast relies on PixelFormat and the kPixelFormat constants using the same numbers, as
  // GetPixelFormat does in the other direction.
  return Create(static_cast<uint32_t>(format), size, {alignment, alignment});
}

}  // namespace zarn
