/*
 * Allocates pixel frames in many RGB and YUV layouts, cuts rectangular views out of them, and
 * offers the plane copying, region rounding and outline drawing that work on them. A frame's block
 * is sized and split into planes from one set of offsets and strides, and the same numbers then
 * build the typed access object through which pixels are reached. A region view repeats that
 * access with moved plane pointers and unchanged strides, so it shares memory with its storage and
 * must not outlive it. Code that touches halved chroma has to ask for the real chroma extent
 * first, because storages round odd sizes differently.
 */
#include "zarn/graphics/BitmapStorage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "zarn/graphics/yuv/YuvLibrary.h"

namespace zarn {
namespace {

// The region's first sample in a plane sampled every `step` pixels and rows, `bytes` bytes per
// sample position.
uint8_t* At(uint8_t* plane, int64_t stride, const Rect& r, int step, int64_t bytes) {
  // A null plane stays null instead of becoming a small bogus address once the offset is added.
  if (plane == nullptr) return nullptr;
  // Division comes before scaling, so an odd origin lands on the chroma sample it shares with its
  // left or upper neighbour. With NV12 chroma, x = 5 and y = 4 give row 2 and pair 2, which is 2 *
  // stride + 4 bytes.
  return plane + static_cast<int64_t>(r.y / step) * stride +
         static_cast<int64_t>(r.x / step) * bytes;
}

// Sums are taken in 64 bits so that a large x plus a large width cannot wrap and pass the test. An
// empty region is accepted, even one sitting exactly on the right or bottom edge.
bool RegionInside(const BitmapStorageInterface& storage, const Rect& r) {
  const Size size = storage.GetSize();
  return r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 &&
         int64_t{r.x} + r.width <= size.width && int64_t{r.y} + r.height <= size.height;
}

template <typename A>
std::optional<A> PackedRegion(const A* access, const BitmapStorageInterface& storage, const Rect& r,
                              int64_t bytes) {
  // Both checks come before any pointer arithmetic: a null access gives no view, and neither does
  // a region that sticks out. The region is refused whole, not clipped.
  if (access == nullptr || !RegionInside(storage, r)) return std::nullopt;
  return A(At(access->Data(), access->Stride(), r, 1, bytes), access->Stride());
}

// The second plane holds interleaved chroma, so its horizontal unit is a pair: pairBytes covers
// both samples, while lumaBytes covers one. chromaStep divides x and y alike.
template <typename A>
std::optional<A> BiPlanarRegion(const A* access, const BitmapStorageInterface& storage,
                                const Rect& r, int64_t lumaBytes, int chromaStep,
                                int64_t pairBytes) {
  if (access == nullptr || !RegionInside(storage, r)) return std::nullopt;
  return A(At(access->DataY(), access->StrideY(), r, 1, lumaBytes),
           At(access->DataUV(), access->StrideUV(), r, chromaStep, pairBytes), access->StrideY(),
           access->StrideUV());
}

// The three planes share one sample size, and chromaStep is 2 for halved chroma or 1 for full
// resolution. Strides are passed on in bytes and untouched, since a view's rows are still a whole
// storage row apart.
template <typename A>
std::optional<A> PlanarRegion(const A* access, const BitmapStorageInterface& storage, const Rect& r,
                              int64_t bytes, int chromaStep) {
  if (access == nullptr || !RegionInside(storage, r)) return std::nullopt;
  return A(At(access->DataY(), access->StrideY(), r, 1, bytes),
           At(access->DataU(), access->StrideU(), r, chromaStep, bytes),
           At(access->DataV(), access->StrideV(), r, chromaStep, bytes), access->StrideY(),
           access->StrideU(), access->StrideV());
}

// Multiples below 2 return the value as is, which also keeps zero out of the division. Otherwise 5
// with multiple 4 becomes (5 + 3) / 4 * 4 = 8.
int64_t RoundUp(int64_t value, int64_t multiple) {
  return multiple < 2 ? value : (value + multiple - 1) / multiple * multiple;
}

// Clips [start, end) against [boundStart, boundEnd): the result's start and length.
std::pair<int32_t, int32_t> Clip(int64_t start, int64_t end, int64_t boundStart, int64_t boundEnd) {
  // Only the start is raised to the bound; a range wholly past the end keeps its start and gets
  // length 0. Clipping [-4, 10) to [0, 8) gives start 0 and length 8, while [12, 20) gives start
  // 12 and length 0.
  const int64_t from = std::max(start, boundStart);
  const int64_t length = std::max<int64_t>(0, std::min(end - from, boundEnd - from));
  return {static_cast<int32_t>(from), static_cast<int32_t>(length)};
}

}  // namespace

// Gives the number of chroma samples across and down that may be touched in a 4:2:0 storage. The
// concrete heap frame is asked first because its answer includes row padding and the extra row of
// the deep formats, which the visible size cannot tell. For 5x5, the fallback gives 2x2 for other
// heap storages and 3x3 for the rest.
Size ChromaExtent420(const BitmapStorageInterface& storage) {
  if (const auto* heap = dynamic_cast<const AllocatedMemoryBackedFrame*>(&storage)) {
    return heap->ChromaSize420();
  }
  const Size size = storage.GetSize();
  if (storage.GetStorageType() == kHeapStorageType) return {size.width / 2, size.height / 2};
  return {(size.width + 1) / 2, (size.height + 1) / 2};
}

// ---- Region accessors ----

std::optional<ARGB8Access> ARGB8Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  return PackedRegion(s.GetARGB8Access(), s, r, 4);
}
std::optional<AR30Access> AR30Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  return PackedRegion(s.GetAR30Access(), s, r, 4);
}
std::optional<AB30Access> AB30Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  return PackedRegion(s.GetAB30Access(), s, r, 4);
}
std::optional<AYUVAccess> AYUVAccess::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  return PackedRegion(s.GetAYUVAccess(), s, r, 4);
}
std::optional<RGBA16FloatAccess> RGBA16FloatAccess::FromRegion(const BitmapStorageInterface& s,
                                                               const Rect& r) {
  // Four half-float channels of two bytes each make 8 bytes per pixel, against 4 in the other
  // packed layouts.
  return PackedRegion(s.GetRGBA16FloatAccess(), s, r, 8);
}
std::optional<NV12Access> NV12Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  // One byte per luma sample, chroma halved both ways, two bytes per chroma pair.
  return BiPlanarRegion(s.GetNV12Access(), s, r, 1, 2, 2);
}
std::optional<I444BiPlanarAccess> I444BiPlanarAccess::FromRegion(const BitmapStorageInterface& s,
                                                                 const Rect& r) {
  return BiPlanarRegion(s.GetI444BiPlanarAccess(), s, r, 1, 1, 2);
}
std::optional<P010Access> P010Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  // Samples take two bytes here, so a chroma pair takes four; the halving is the same as for NV12.
  return BiPlanarRegion(s.GetP010Access(), s, r, 2, 2, 4);
}
std::optional<P016Access> P016Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  return BiPlanarRegion(s.GetP016Access(), s, r, 2, 2, 4);
}
std::optional<I420Access> I420Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  return PlanarRegion(s.GetI420Access(), s, r, 1, 2);
}
std::optional<I42010bitAccess> I42010bitAccess::FromRegion(const BitmapStorageInterface& s,
                                                           const Rect& r) {
  // Ten-bit samples are stored in two bytes each, so the byte count doubles while the chroma step
  // stays 2.
  return PlanarRegion(s.GetI42010bitAccess(), s, r, 2, 2);
}
std::optional<I42012bitAccess> I42012bitAccess::FromRegion(const BitmapStorageInterface& s,
                                                           const Rect& r) {
  return PlanarRegion(s.GetI42012bitAccess(), s, r, 2, 2);
}
std::optional<I444Access> I444Access::FromRegion(const BitmapStorageInterface& s, const Rect& r) {
  return PlanarRegion(s.GetI444Access(), s, r, 1, 1);
}
std::optional<I44410bitAccess> I44410bitAccess::FromRegion(const BitmapStorageInterface& s,
                                                           const Rect& r) {
  return PlanarRegion(s.GetI44410bitAccess(), s, r, 2, 1);
}
std::optional<I44412bitAccess> I44412bitAccess::FromRegion(const BitmapStorageInterface& s,
                                                           const Rect& r) {
  return PlanarRegion(s.GetI44412bitAccess(), s, r, 2, 1);
}

// ---- Heap storage ----

std::shared_ptr<AllocatedMemoryBackedFrame> AllocatedMemoryBackedFrame::Create(
    PixelFormat format, Size size, BitmapStorageFactory::Align align) {
  // Negative sizes are refused, but zero is allowed and yields a frame with no pixels.
  if (size.width < 0 || size.height < 0) return nullptr;
  // Alignments of 0 or 1 both mean none. Raising them to 1 keeps the power-of-two test meaningful
  // and gives the allocation below a nonzero alignment.
  const int64_t a = align.rowLength < 2 ? 1 : align.rowLength;
  const int64_t b = align.rowCount < 2 ? 1 : align.rowCount;
  // Alignments are powers of two; anything else cannot align a block.
  if ((a & (a - 1)) != 0 || (b & (b - 1)) != 0) return nullptr;
  // The 16-bit 4:2:0 layouts take their chroma stride from the luma width in bytes (W' bytes
  // are W'/2 samples): an odd W' would give odd-byte chroma rows, which libyuv (strides in
  // samples) reads as other rows and which put samples at odd addresses. Their rows are one
  // sample longer instead; their full-height chroma planes hold the odd last row's chroma.
  const bool deep420 = format == PixelFormat::I420_10bit || format == PixelFormat::I420_12bit;
  // Layout is computed from the padded size, not the requested one. A 5x3 I420_10bit frame without
  // alignment gets w = 6, h = 3, hw = 3 and hh = 2, where I420 keeps w = 5 and gets hw = 2 and hh
  // = 1.
  const int64_t w = RoundUp(size.width, deep420 ? std::max<int64_t>(a, 2) : a);
  const int64_t h = RoundUp(size.height, b);
  const int64_t hw = w / 2, hh = deep420 ? (h + 1) / 2 : h / 2;

  // Plane offsets and strides by layout; the block size last.
  int64_t blockSize = 0;
  // Offsets and strides are in bytes for every layout, including those with two-byte samples.
  // Entries a layout does not use stay zero and are not read when its access is built.
  std::array<int64_t, 3> offset{};
  std::array<int64_t, 3> stride{};
  switch (format) {
    case PixelFormat::RGBA:
    case PixelFormat::BGRA:
    case PixelFormat::AB30:
    case PixelFormat::AYUV:
      stride[0] = 4 * w;
      blockSize = 4 * w * h;
      break;
    case PixelFormat::RGBA16Float:
      stride[0] = 8 * w;
      blockSize = 8 * w * h;
      break;
    case PixelFormat::I420:
      // For 5x3 without alignment the planes start at 0, 15 and 17, and the block is 19 bytes: 15
      // luma plus two chroma planes of 2 by 1.
      offset = {0, w * h, w * h + hw * hh};
      stride = {w, hw, hw};
      blockSize = w * h + 2 * hw * hh;
      break;
    case PixelFormat::NV12:
      offset = {0, w * h, 0};
      stride = {w, w, 0};
      // The chroma stride equals w even when w is odd, so the final row may end before a full
      // stride. At 5x6 there are 2 * (30 / 4) = 14 chroma bytes: two strides of 5, then the 4
      // bytes of the last row's two pairs.
      blockSize = w * h + 2 * (w * h / 4);
      break;
    case PixelFormat::I444:
      offset = {0, w * h, 2 * w * h};
      stride = {w, w, w};
      blockSize = 3 * w * h;
      break;
    case PixelFormat::I444BiPlanar:
      offset = {0, w * h, 0};
      // Chroma is at full resolution with two bytes per pixel, hence a stride twice the luma's and
      // a total of 3 * w * h.
      stride = {w, 2 * w, 0};
      blockSize = 3 * w * h;
      break;
    case PixelFormat::I444_10bit:
    case PixelFormat::I444_12bit:
      offset = {0, 2 * w * h, 4 * w * h};
      stride = {2 * w, 2 * w, 2 * w};
      blockSize = 6 * w * h;
      break;
    case PixelFormat::I420_10bit:
    case PixelFormat::I420_12bit:
      // Each chroma plane is given h rows of w bytes, although only hh rows carry samples. For the
      // 6x3 padded case the planes start at 0, 36 and 54 in a block of 72 bytes.
      offset = {0, 2 * w * h, 3 * w * h};
      stride = {2 * w, w, w};
      blockSize = 4 * w * h;
      break;
    case PixelFormat::P010:
    case PixelFormat::P016:
      offset = {0, 2 * w * h, 0};
      stride = {2 * w, 2 * w, 0};
      blockSize = 4 * w * h;
      break;
    default:
      return nullptr;
  }

  // Allocation failure is reported as a null result, like an unsupported format, so callers have
  // one condition to test.
  std::shared_ptr<AllocatedMemoryBackedFrame> frame(new (std::nothrow)
                                                        AllocatedMemoryBackedFrame());
  if (!frame) return nullptr;
  // An empty frame still gets a block, so that its planes are never null.
  frame->block_ =
      static_cast<uint8_t*>(::operator new(static_cast<size_t>(std::max<int64_t>(blockSize, 1)),
                                           std::align_val_t(static_cast<size_t>(a)), std::nothrow));
  // Returning here destroys the half-built frame; its destructor skips the null block, so
  // blockAlign_ need not be set yet.
  if (frame->block_ == nullptr) return nullptr;
  // An empty frame records 0 here although one byte was allocated.
  frame->blockSize_ = static_cast<size_t>(blockSize);
  // Kept because the aligned delete in the destructor must be given the same alignment as this
  // allocation.
  frame->blockAlign_ = static_cast<size_t>(a);
  // The requested size is what the frame reports; padding shows only in the strides and in
  // chroma420_.
  frame->size_ = size;
  frame->format_ = format;
  frame->chroma420_ = {static_cast<int32_t>(hw), static_cast<int32_t>(hh)};
  uint8_t* base = frame->block_;
  // The tag argument exists only to let the access type be deduced, so one lambda serves each
  // three-plane format. It reads the offsets and strides chosen above.
  auto planar = [&]<typename A>(std::in_place_type_t<A>) {
    frame->access_.emplace<A>(base + offset[0], base + offset[1], base + offset[2], stride[0],
                              stride[1], stride[2]);
  };
  auto biPlanar = [&]<typename A>(std::in_place_type_t<A>) {
    frame->access_.emplace<A>(base + offset[0], base + offset[1], stride[0], stride[1]);
  };
  // The first switch has already returned for formats it does not lay out. A new format needs a
  // case in both switches, or it would end up with a block but no access object.
  switch (format) {
    case PixelFormat::RGBA:
    // Both channel orders use the same access type, so the order can be told only from format_.
    case PixelFormat::BGRA:
      frame->access_.emplace<ARGB8Access>(base, stride[0]);
      break;
    case PixelFormat::AB30:
      frame->access_.emplace<AB30Access>(base, stride[0]);
      break;
    case PixelFormat::AYUV:
      frame->access_.emplace<AYUVAccess>(base, stride[0]);
      break;
    case PixelFormat::RGBA16Float:
      frame->access_.emplace<RGBA16FloatAccess>(base, stride[0]);
      break;
    case PixelFormat::I420:
      planar(std::in_place_type<I420Access>);
      break;
    case PixelFormat::I444:
      planar(std::in_place_type<I444Access>);
      break;
    case PixelFormat::I444_10bit:
      planar(std::in_place_type<I44410bitAccess>);
      break;
    case PixelFormat::I444_12bit:
      planar(std::in_place_type<I44412bitAccess>);
      break;
    case PixelFormat::I420_10bit:
      planar(std::in_place_type<I42010bitAccess>);
      break;
    case PixelFormat::I420_12bit:
      planar(std::in_place_type<I42012bitAccess>);
      break;
    case PixelFormat::NV12:
      biPlanar(std::in_place_type<NV12Access>);
      break;
    case PixelFormat::I444BiPlanar:
      biPlanar(std::in_place_type<I444BiPlanarAccess>);
      break;
    case PixelFormat::P010:
      biPlanar(std::in_place_type<P010Access>);
      break;
    case PixelFormat::P016:
      biPlanar(std::in_place_type<P016Access>);
      break;
    default:
      break;
  }
  return frame;
}

// The block came from the aligned operator new, so it must go back through the matching aligned
// delete.
AllocatedMemoryBackedFrame::~AllocatedMemoryBackedFrame() {
  if (block_ != nullptr) ::operator delete(block_, std::align_val_t(blockAlign_));
}

// Only addresses and strides are recorded; no sample is copied or checked. The caller's planes
// must therefore stay valid as long as the frame is used to reach them.
std::shared_ptr<ExternalMemoryBackedFrame> MakeExternalI420Frame(Size size,
                                                                 const I420Planes& planes) {
  auto frame = std::make_shared<ExternalMemoryBackedFrame>();
  frame->size = size;
  frame->pixelFormat = PixelFormat::I420;
  frame->access.emplace<I420Access>(planes.data[0], planes.data[1], planes.data[2],
                                    planes.stride[0], planes.stride[1], planes.stride[2]);
  return frame;
}

// Applies no upper size limit of its own; CreateChecked is the entry that does.
std::shared_ptr<BitmapStorageInterface> CPUMemoryBitmapStorageFactory::Create(PixelFormat format,
                                                                              Size size,
                                                                              Align align) {
  return AllocatedMemoryBackedFrame::Create(format, size, align);
}

std::shared_ptr<BitmapStorageInterface> BitmapStorageFactory::CreateChecked(PixelFormat format,
                                                                            Size size,
                                                                            Align align) {
  // Negative sides must be refused before the unsigned casts below, which would turn them into
  // huge values.
  if (size.width < 0 || size.width > kMaxSide || size.height < 0 || size.height > kMaxSide) {
    return nullptr;
  }
  // Each side can be within its limit while the area is not, so the product is tested too, in 64
  // bits: 70000 * 70000 would already overflow 32.
  if (static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height) > kMaxPixels) {
    return nullptr;
  }
  return Create(format, size, align);
}

// ---- Plane and region utilities ----

void CopyPlane(const uint8_t* source, int64_t sourceStride, uint8_t* destination,
               int64_t destinationStride, Size size, int32_t bytesPerSample) {
  // An empty or negative extent copies nothing, and returning early keeps negative values out of
  // the size_t casts.
  if (size.width <= 0 || size.height <= 0 || bytesPerSample <= 0) return;
  const size_t row = static_cast<size_t>(size.width) * static_cast<size_t>(bytesPerSample);
  // Planes whose rows follow each other without padding are one copy.
  if (sourceStride == destinationStride && sourceStride == static_cast<int64_t>(row)) {
    std::memcpy(destination, source, row * static_cast<size_t>(size.height));
    return;
  }
  // Only the row's own bytes are written, so destination padding is left alone: 3 samples of 2
  // bytes at stride 8 copy 6 and skip 2. Source and destination must not overlap, as memcpy
  // requires.
  for (int32_t y = 0; y < size.height; ++y) {
    std::memcpy(destination + y * destinationStride, source + y * sourceStride, row);
  }
}

// Widens the region to a multiple of granule, sliding it left if it would cross the bound's right
// edge. With granule 8 and a bound of [0, 20), x = 13 and width 5 become x = 12 and width 8, which
// still covers the original.
Rect AlignRegionWidth(const Rect& region, int32_t granule, const Rect& bound) {
  const int64_t g = std::max(granule, 1);
  const int64_t w = RoundUp(std::max(region.width, 0), g);
  int64_t x = region.x;
  const int64_t right = int64_t{bound.x} + bound.width;
  if (x + w > right) x = right - w;
  // Clipping follows the slide, so the multiple is lost when the bound is too narrow: width 8 in a
  // bound of [0, 6) slides to x = -2 and is cut to x = 0, width 6. Rows are only clipped, not
  // aligned.
  const auto [rx, rw] = Clip(x, x + w, bound.x, right);
  const auto [ry, rh] =
      Clip(region.y, int64_t{region.y} + region.height, bound.y, int64_t{bound.y} + bound.height);
  return {rx, ry, rw, rh};
}

Rect ExpandRegionToEven(const Rect& region, const Rect& bound) {
  // In 64 bits: a width near the 32-bit limit plus the odd start, raised to even, leaves it.
  const auto even = [](int64_t v) { return v & ~int64_t{1}; };
  // Masking the low bit rounds towards minus infinity, so -3 becomes -4; dividing and multiplying
  // by 2 would give -2 and lose a column.
  const int64_t x0 = even(region.x);
  const int64_t y0 = even(region.y);
  // The odd start is added back to the width before rounding up, since x0 has moved left by one.
  // For x = 3 and width 5, even(5 + 1 + 1) = 6, so [3, 8) grows to [2, 8).
  const int64_t right = x0 + even(int64_t{region.width} + (region.x & 1) + 1);
  const int64_t bottom = y0 + even(int64_t{region.height} + (region.y & 1) + 1);
  const int64_t left = even(int64_t{bound.x} + 1);
  const int64_t top = even(int64_t{bound.y} + 1);
  const auto [rx, rw] = Clip(x0, right, left, left + even(bound.width));
  const auto [ry, rh] = Clip(y0, bottom, top, top + even(bound.height));
  return {rx, ry, rw, rh};
}

// Each table is looked up by name on the first call that needs it and the result is kept in a
// function-local static, whose initialization C++ makes thread-safe. Matrices without their own
// case, BT601 among them, share the JPEG table.
const libyuv::YuvConstants* GetYuvConstantsForMatrix(int32_t matrix) {
  switch (static_cast<colorspace::Matrix>(matrix)) {
    case colorspace::Matrix::BT709: {
      static const auto* const bt709 = LibyuvConstants("kYuvF709Constants");
      return bt709;
    }
    case colorspace::Matrix::BT2020_NCL:
    case colorspace::Matrix::BT2020_CL: {
      static const auto* const bt2020 = LibyuvConstants("kYuvV2020Constants");
      return bt2020;
    }
    default: {
      static const auto* const jpeg = LibyuvConstants("kYuvJPEGConstants");
      return jpeg;
    }
  }
}

// ---- Operations on frames ----

colorspace::ColorSpaceInfo BitmapBuffer::ColorSpaceOrDefault() const {
  // An explicitly set colour space wins. Otherwise the matrix is BT601 and the range is marked
  // Invalid, so a caller can tell that no range was given.
  if (colorSpace_) return *colorSpace_;
  colorspace::ColorSpaceInfo info;
  info.matrix = static_cast<int32_t>(colorspace::Matrix::BT601);
  info.range = static_cast<int32_t>(colorspace::Range::Invalid);
  return info;
}

namespace {

// The outline of [x0, x1) x [y0, y1): the first and last row, the first and last column.
template <typename Put>
void Outline(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Put put) {
  // Callers may pass bounds that clipping has emptied; without this test the column and row writes
  // would touch samples outside them.
  if (x0 >= x1 || y0 >= y1) return;
  for (int64_t x = x0; x < x1; ++x) {
    put(x, y0);
    // A one-row or one-column outline would otherwise write the same samples twice. Corners are
    // still visited by both loops, so put must give the same result when repeated.
    if (y1 - 1 != y0) put(x, y1 - 1);
  }
  for (int64_t y = y0; y < y1; ++y) {
    put(x0, y);
    if (x1 - 1 != x0) put(x1 - 1, y);
  }
}

// Green in limited-range BT.601.
constexpr uint8_t kGreenY = 149, kGreenU = 43, kGreenV = 21;

}  // namespace

// Draws one-pixel green outlines straight into the storage's pixels; the colour argument is
// ignored. Formats other than the two packed 8-bit ones, I420 and I444 are left unchanged.
void BitmapBuffer::DrawRectOutlines(std::span<const Rect> rects, uint32_t /*color*/) const {
  if (!storage_) return;
  const PixelFormat format = storage_->GetPixelFormat();
  const Size planes = storage_->GetSize();
  // Never past the storage, whatever the visible rectangle claims.
  const int64_t width = std::min(visible_.width, planes.width);
  const int64_t height = std::min(visible_.height, planes.height);
  // 4:2:0 chroma is written only where the storage has it: a heap storage of odd size holds
  // floor(W/2) by floor(H/2) chroma samples, while the outline would reach ceil(W/2) by ceil(H/2).
  const Size chromaPlanes = ChromaExtent420(*storage_);
  // A 5x5 I420 heap frame asks for (5 + 1) / 2 = 3 chroma columns but owns 2, so 2 is used.
  const int64_t chromaWidth = std::min<int64_t>((width + 1) / 2, chromaPlanes.width);
  const int64_t chromaHeight = std::min<int64_t>((height + 1) / 2, chromaPlanes.height);

  const ARGB8Access* argb = nullptr;
  const YuvPlanarAccess* yuv = nullptr;
  // 10 has 11's byte layout: both get the outlines.
  if (format == PixelFormat::RGBA || format == PixelFormat::BGRA) {
    argb = storage_->GetARGB8Access();
  } else if (format == PixelFormat::I420) {
    yuv = storage_->GetI420Access();
  } else if (format == PixelFormat::I444) {
    yuv = storage_->GetI444Access();
  }
  // Reached with both null when the format is not handled or the storage gave no access for it.
  if (argb == nullptr && yuv == nullptr) return;

  for (const Rect& r : rects) {
    // A rectangle partly outside is clipped, and its cut side is then drawn along the frame's
    // edge: x = -2 and width 6 give [0, 4). Those left empty are skipped just below.
    const int64_t x0 = std::max(r.x, 0);
    const int64_t y0 = std::max(r.y, 0);
    const int64_t x1 = std::min(int64_t{r.x} + r.width, width);
    const int64_t y1 = std::min(int64_t{r.y} + r.height, height);
    if (x0 >= x1 || y0 >= y1) continue;
    if (argb != nullptr) {
      Outline(x0, y0, x1, y1, [&](int64_t x, int64_t y) {
        // Green and alpha sit at the same byte positions in RGBA and BGRA, and red and blue are
        // both zero, so one pattern fits either order.
        static constexpr uint8_t kGreen[4] = {0x00, 0xFF, 0x00, 0xFF};
        std::memcpy(argb->Data() + y * argb->Stride() + 4 * x, kGreen, 4);
      });
      continue;
    }
    Outline(x0, y0, x1, y1, [&](int64_t x, int64_t y) {
      yuv->DataY()[y * yuv->StrideY() + x] = kGreenY;
      // I444 has one chroma sample per pixel, so chroma can be written at the luma coordinates;
      // I420 needs its own pass below.
      if (format == PixelFormat::I444) {
        yuv->DataU()[y * yuv->StrideU() + x] = kGreenU;
        yuv->DataV()[y * yuv->StrideV() + x] = kGreenV;
      }
    });
    if (format == PixelFormat::I420) {
      // The start rounds down and the end up, so each outlined luma pixel's chroma is included
      // where it exists: luma [3, 8) maps to chroma [1, 4). In a 5-wide heap frame, luma [4, 5)
      // maps to [2, min(3, 2)), which is empty and draws no chroma.
      Outline(x0 / 2, y0 / 2, std::min((x1 + 1) / 2, chromaWidth),
              std::min((y1 + 1) / 2, chromaHeight), [&](int64_t x, int64_t y) {
                yuv->DataU()[y * yuv->StrideU() + x] = kGreenU;
                yuv->DataV()[y * yuv->StrideV() + x] = kGreenV;
              });
    }
  }
}

}  // namespace zarn
