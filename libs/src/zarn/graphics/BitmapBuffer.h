#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zarn {

// Pixel layouts a frame can have; the codes are those the storages report and the frame
// records carry between processes. Values without a name here have no layout.
enum class PixelFormat : int32_t {
  Unknown = 0,
  ARGB = 1,
  ABGR = 2,
  RGBA = 10,  // stored as bytes blue, green, red, alpha, like BGRA
  BGRA = 11,
  OneBitMask = 13,  // a name only
  I420 = 14,
  NV12 = 15,
  I444 = 16,
  I444BiPlanar = 17,
  I444_10bit = 18,
  I444_10bitBiPlanar = 19,  // a name only
  I420_10bit = 20,
  I420_12bit = 21,
  I444_12bit = 22,
  AR30 = 23,  // no storage provides its planes
  AB30 = 24,
  AYUV = 25,
  P010 = 26,
  P016 = 27,
  RGBA16Float = 28,
};

// The display name of a format, as log texts show it; "Unknown" for values without a name.
std::string PixelFormatToString(PixelFormat format);
// "<short name>_<width>x<height>" for file names, e.g. "bgra_1920x1080"; the short name is
// "unknown" for formats without a raw dump layout.
std::string FormatPixelFormatName(int32_t pixelFormat, uint32_t width, uint32_t height);

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

namespace colorspace {

struct Chromaticity {
  float x = 0;
  float y = 0;
  friend bool operator==(const Chromaticity&, const Chromaticity&) = default;
};

struct HdrMasteringMetadata {
  Chromaticity primaryR;
  Chromaticity primaryG;
  Chromaticity primaryB;
  Chromaticity whitePoint;
  float luminanceMax = 0;
  float luminanceMin = 0;
  friend bool operator==(const HdrMasteringMetadata&, const HdrMasteringMetadata&) = default;
};

// Code points of ITU-T H.273 for the first three.
struct ColorSpaceInfo {
  int32_t primaries = 2;
  int32_t transfer = 2;
  int32_t matrix = 2;
  int32_t range = 0;
  int32_t chromaSitingHorizontal = 0;
  int32_t chromaSitingVertical = 0;
  bool hasHDR = false;
  HdrMasteringMetadata masteringMetadata;
  uint32_t maxContentLightLevel = 0;
  uint32_t maxFrameAverageLightLevel = 0;
  friend bool operator==(const ColorSpaceInfo&, const ColorSpaceInfo&) = default;
};

// The enumerations' code points (ITU-T H.273 for the first three); the fields above hold them as
// plain integers, and any other value is printed as "Unknown".
enum class Primaries : int32_t {
  BT709 = 1,
  Unspecified = 2,
  BT470M = 4,
  BT470BG = 5,
  BT601 = 6,
  SMPTE240M = 7,
  FILM = 8,
  BT2020 = 9,
  SMPTEST428 = 10,
  SMPTEST431 = 11,
  SMPTEST432 = 12,
  JEDECP22 = 22,
};
enum class Transfer : int32_t {
  BT709 = 1,
  Unspecified = 2,
  GAMMA22 = 4,
  GAMMA28 = 5,
  BT601 = 6,
  SMPTE240M = 7,
  LINEAR = 8,
  LOG = 9,
  LOG_SQRT = 10,
  IEC61966_2_4 = 11,
  BT1361_ECG = 12,
  IEC61966_2_1 = 13,
  BT2020_10 = 14,
  BT2020_12 = 15,
  SMPTEST2084 = 16,
  SMPTEST428 = 17,
  ARIB_STD_B67 = 18,
};
enum class Matrix : int32_t {
  RGB = 0,
  BT709 = 1,
  Unspecified = 2,
  FCC = 4,
  BT470BG = 5,
  BT601 = 6,
  SMPTE240M = 7,
  COCG = 8,
  BT2020_NCL = 9,
  BT2020_CL = 10,
  SMPTE2085 = 11,
  CDNCLS = 12,
  CDCLS = 13,
  BT2100_ICTCP = 14,
};
enum class Range : int32_t { Invalid = 0, Limited = 1, Full = 2, Derived = 3 };
enum class ChromaSiting : int32_t { Unspecified = 0, Collocated = 1, Half = 2 };

std::string PrimariesToString(int32_t primaries);
std::string TransferToString(int32_t transfer);
std::string MatrixToString(int32_t matrix);
std::string ChromaSitingToString(int32_t siting);
std::string ChromaticityToString(const Chromaticity& chromaticity);
std::string HdrMasteringMetadataToString(const HdrMasteringMetadata& metadata);
std::string ColorSpaceInfoToString(const ColorSpaceInfo& info);

// The record in which a colour space crosses processes and reaches the real-time library:
// every field in order, little-endian, no gaps.
inline constexpr size_t kPackedColorSpaceSize = 73;
using PackedColorSpace = std::array<uint8_t, kPackedColorSpaceSize>;
PackedColorSpace PackColorSpaceInfo(const ColorSpaceInfo& info);
// Empty unless `bytes` is exactly one record long.
std::optional<ColorSpaceInfo> UnpackColorSpaceInfo(std::span<const uint8_t> bytes);

}  // namespace colorspace

struct Rect;
class BitmapStorageInterface;

// Plane accessors: the first byte of each plane and the distance in bytes from one row to the
// next, as the storage hands them out (16-bit samples are little-endian). The operations only
// return their member; the classes differ in type so that a storage hands out exactly the
// accessor of its layout. Each has FromRegion: the same planes starting at a region's top-left
// sample, or empty when the region leaves the storage or the storage has no such planes.

// One plane of packed pixels.
class PackedAccess {
 public:
  PackedAccess() = default;
  PackedAccess(uint8_t* d, int64_t s) : data(d), stride(s) {}
  virtual uint8_t* Data() const { return data; }
  virtual int64_t Stride() const { return stride; }

  uint8_t* data = nullptr;
  int64_t stride = 0;

 protected:
  ~PackedAccess() = default;
};

// A luma plane and one plane of interleaved chroma pairs.
class BiPlanarAccess {
 public:
  BiPlanarAccess() = default;
  BiPlanarAccess(uint8_t* y, uint8_t* uv, int64_t sy, int64_t suv)
      : dataY(y), dataUV(uv), strideY(sy), strideUV(suv) {}
  virtual uint8_t* DataY() const { return dataY; }
  virtual uint8_t* DataUV() const { return dataUV; }
  virtual int64_t StrideY() const { return strideY; }
  virtual int64_t StrideUV() const { return strideUV; }

  uint8_t* dataY = nullptr;
  uint8_t* dataUV = nullptr;
  int64_t strideY = 0;
  int64_t strideUV = 0;

 protected:
  ~BiPlanarAccess() = default;
};

// Three planes: Y, U, V.
class YuvPlanarAccess {
 public:
  YuvPlanarAccess() = default;
  YuvPlanarAccess(uint8_t* y, uint8_t* u, uint8_t* v, int64_t sy, int64_t su, int64_t sv)
      : dataY(y), dataU(u), dataV(v), strideY(sy), strideU(su), strideV(sv) {}
  virtual uint8_t* DataY() const { return dataY; }
  virtual uint8_t* DataU() const { return dataU; }
  virtual uint8_t* DataV() const { return dataV; }
  virtual int64_t StrideY() const { return strideY; }
  virtual int64_t StrideU() const { return strideU; }
  virtual int64_t StrideV() const { return strideV; }

  uint8_t* dataY = nullptr;
  uint8_t* dataU = nullptr;
  uint8_t* dataV = nullptr;
  int64_t strideY = 0;
  int64_t strideU = 0;
  int64_t strideV = 0;

 protected:
  ~YuvPlanarAccess() = default;
};

#define ZARN_PLANE_ACCESS(Name, Base)                                            \
  class Name final : public Base {                                               \
   public:                                                                       \
    using Base::Base;                                                            \
    static std::optional<Name> FromRegion(const BitmapStorageInterface& storage, \
                                          const Rect& region);                   \
  }
ZARN_PLANE_ACCESS(ARGB8Access, PackedAccess);        // 10 and 11, 4 bytes per pixel
ZARN_PLANE_ACCESS(AR30Access, PackedAccess);         // 23; no storage hands it out
ZARN_PLANE_ACCESS(AB30Access, PackedAccess);         // 24, 4 bytes per pixel
ZARN_PLANE_ACCESS(AYUVAccess, PackedAccess);         // 25, 4 bytes per pixel
ZARN_PLANE_ACCESS(RGBA16FloatAccess, PackedAccess);  // 28, 8 bytes per pixel
ZARN_PLANE_ACCESS(NV12Access, BiPlanarAccess);
ZARN_PLANE_ACCESS(I444BiPlanarAccess, BiPlanarAccess);
ZARN_PLANE_ACCESS(P010Access, BiPlanarAccess);
ZARN_PLANE_ACCESS(P016Access, BiPlanarAccess);
ZARN_PLANE_ACCESS(I420Access, YuvPlanarAccess);
ZARN_PLANE_ACCESS(I42010bitAccess, YuvPlanarAccess);
ZARN_PLANE_ACCESS(I42012bitAccess, YuvPlanarAccess);
ZARN_PLANE_ACCESS(I444Access, YuvPlanarAccess);
ZARN_PLANE_ACCESS(I44410bitAccess, YuvPlanarAccess);
ZARN_PLANE_ACCESS(I44412bitAccess, YuvPlanarAccess);
#undef ZARN_PLANE_ACCESS

// Storage type codes that code looking for a particular kind of storage compares with.
inline constexpr uint32_t kHeapStorageType = 0;
inline constexpr uint32_t kExternalMemoryStorageType = 1;
inline constexpr uint32_t kRemoteBitmapStorageType = 2;
inline constexpr uint32_t kCompositedCaptureStorageType = 3;
inline constexpr uint32_t kSharedMemoryStorageType = 4;
inline constexpr uint32_t kPooledWrapperStorageType = 7;
inline constexpr uint32_t kDXBitmapStorageType = 8;
inline constexpr uint32_t kGdiDibStorageType = 15;

// What holds (or stands for) a frame's pixels. Storages are always held by shared_ptr: the
// backing-storage chain hands out shared references to them.
class BitmapStorageInterface : public std::enable_shared_from_this<BitmapStorageInterface> {
 public:
  virtual ~BitmapStorageInterface() = default;
  virtual Size GetSize() const = 0;
  virtual PixelFormat GetPixelFormat() const = 0;
  // The kind of storage (codes above); heap memory unless the storage says otherwise.
  virtual uint32_t GetStorageType() const { return kHeapStorageType; }

  // Plane accessors, one per layout: null unless the storage holds planes of that layout that
  // the CPU can reach. Valid while the storage lives (for mapped storages, until Unmap).
  virtual const I420Access* GetI420Access() const { return nullptr; }
  virtual const I42010bitAccess* GetI42010bitAccess() const { return nullptr; }
  virtual const I444Access* GetI444Access() const { return nullptr; }
  virtual const I42012bitAccess* GetI42012bitAccess() const { return nullptr; }
  virtual const I44410bitAccess* GetI44410bitAccess() const { return nullptr; }
  virtual const I444BiPlanarAccess* GetI444BiPlanarAccess() const { return nullptr; }
  virtual const I44412bitAccess* GetI44412bitAccess() const { return nullptr; }
  virtual const ARGB8Access* GetARGB8Access() const { return nullptr; }
  virtual const NV12Access* GetNV12Access() const { return nullptr; }
  virtual const P016Access* GetP016Access() const { return nullptr; }
  virtual const AR30Access* GetAR30Access() const { return nullptr; }
  virtual const AB30Access* GetAB30Access() const { return nullptr; }
  virtual const AYUVAccess* GetAYUVAccess() const { return nullptr; }
  virtual const P010Access* GetP010Access() const { return nullptr; }
  virtual const RGBA16FloatAccess* GetRGBA16FloatAccess() const { return nullptr; }

  // Whether the accessor of the storage's own format gives planes; false for formats without
  // a layout.
  virtual bool HasPlaneAccess() const;
  // The storage that really holds the pixels: the storage itself, or the one a wrapper wraps.
  virtual std::shared_ptr<BitmapStorageInterface> GetBackingStorage() {
    return weak_from_this().lock();
  }
  // Ends a CPU mapping that an accessor call may have made.
  virtual void Unmap() {}
  // A storage whose planes the CPU can read: this one unless it lives elsewhere.
  virtual std::shared_ptr<BitmapStorageInterface> CopyToCPUStorage() {
    return weak_from_this().lock();
  }
  // The same for a reader of `regions` only (storage coordinates; a 4:2:0 reader may read the
  // whole rows they touch, grown to even rows): a storage that copies for the CPU may copy just
  // those rows, leaving the rest of the copy stale.
  virtual std::shared_ptr<BitmapStorageInterface> CopyRegionsToCPUStorage(
      std::span<const Rect> regions) {
    (void)regions;
    return CopyToCPUStorage();
  }

  // The planes of the storage's own planar format, or null.
  const YuvPlanarAccess* GetPlanarAccess() const;
  // Writes black into the planes of a CPU-accessible storage: 32-bit RGB all zero, luma 0,
  // chroma at the middle of the sample range. 4:2:0 chroma is written floor(W/2) by floor(H/2)
  // (I420 luma over the whole stride); other formats, and storages without planes, are left
  // unchanged.
  void FillBlack();

  // The first storage of `type` met along the backing chain from `storage` (itself included),
  // or empty.
  static std::shared_ptr<BitmapStorageInterface> FindStorageOfType(
      const std::shared_ptr<BitmapStorageInterface>& storage, uint32_t type);
  static std::shared_ptr<BitmapStorageInterface> FindCompositedStorage(
      const std::shared_ptr<BitmapStorageInterface>& storage) {
    return FindStorageOfType(storage, kCompositedCaptureStorageType);
  }
  static std::shared_ptr<BitmapStorageInterface> GetDXBitmapStorage(
      const std::shared_ptr<BitmapStorageInterface>& storage) {
    return FindStorageOfType(storage, kDXBitmapStorageType);
  }
  static std::shared_ptr<BitmapStorageInterface> GetGdiDibStorage(
      const std::shared_ptr<BitmapStorageInterface>& storage) {
    return FindStorageOfType(storage, kGdiDibStorageType);
  }
};

// Makes storages of a format and size, for example the output frames of a compositor.
class BitmapStorageFactory {
 public:
  // Alignment of the row length in pixels and of the row count; below 2 means none.
  struct Align {
    int32_t rowLength = 0;
    int32_t rowCount = 0;
  };
  static constexpr int32_t kMaxSide = 32768;
  static constexpr uint64_t kMaxPixels = 268435456;  // 16,384 x 16,384

  virtual ~BitmapStorageFactory() = default;
  // A new storage, or empty when the factory cannot make it.
  virtual std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                         Align align) = 0;
  // Calls Create only when both sides lie in 0..32,768 and the frame has at most 268,435,456
  // pixels, so sizes that no frame of the system can have never reach an allocation; otherwise
  // empty. Every caller that takes a size from outside goes through here.
  std::shared_ptr<BitmapStorageInterface> CreateChecked(PixelFormat format, Size size, Align align);
  std::shared_ptr<BitmapStorageInterface> CreateChecked(PixelFormat format, Size size) {
    return CreateChecked(format, size, Align{});
  }
};

// One frame by value: copies share the storage. Its size is the visible rectangle's and its
// pixel format its storage's.
class BitmapBuffer {
 public:
  BitmapBuffer() = default;
  explicit BitmapBuffer(std::shared_ptr<BitmapStorageInterface> storage,
                        std::optional<Rect> visible = std::nullopt);
  BitmapBuffer(const BitmapBuffer&) = default;
  BitmapBuffer& operator=(const BitmapBuffer&) = default;
  BitmapBuffer(BitmapBuffer&&) = default;
  BitmapBuffer& operator=(BitmapBuffer&&) = default;
  virtual ~BitmapBuffer() = default;

  void SetStorage(std::shared_ptr<BitmapStorageInterface> storage,
                  std::optional<Rect> visible = std::nullopt);
  const std::shared_ptr<BitmapStorageInterface>& GetStorage() const { return storage_; }
  bool IsEmpty() const { return storage_ == nullptr; }

  Size GetSize() const { return {visible_.width, visible_.height}; }
  PixelFormat GetPixelFormat() const {
    return storage_ ? storage_->GetPixelFormat() : PixelFormat::Unknown;
  }
  const Rect& GetVisibleRect() const { return visible_; }
  void SetVisibleRect(const Rect& visible) { visible_ = visible; }

  float GetScale() const { return scale_; }
  void SetScale(float scale) { scale_ = scale; }

  const std::optional<colorspace::ColorSpaceInfo>& GetColorSpace() const { return colorSpace_; }
  void SetColorSpace(std::optional<colorspace::ColorSpaceInfo> colorSpace) {
    colorSpace_ = colorSpace;
  }

  // The colour space, or BT.601 with an invalid range when the frame has none.
  colorspace::ColorSpaceInfo ColorSpaceOrDefault() const;
  // Draws one-pixel green outlines of `rects` (in plane coordinates, clipped to the visible
  // size) into the frame's planes: formats 10, 11, 14 and 16 only. `color` is not used.
  void DrawRectOutlines(std::span<const Rect> rects, uint32_t color = 0) const;

  // CPU pixel conversion, called on the destination frame. Both storages must give CPU plane
  // access and the (source format, destination format) pair must be one the converter knows:
  // same-format copies of every layout with planes except P016 and AR30, and the conversions
  // between 32-bit RGB and 8-bit YUV, from the deep YUV layouts and AYUV to 32-bit RGB, and from
  // 2:10:10:10 RGB to the deep YUV layouts. Anything else is skipped without a word, and the
  // destination keeps its pixels wherever nothing was written. Nothing locks: the caller keeps
  // the source unchanged meanwhile, and calls on one destination at once write disjoint areas.
  //
  // Converts the source's visible area onto this frame's visible area at the same coordinates
  // (clipped to the source's visible rectangle), when both have the same width and height.
  void ConvertTo(BitmapBuffer source) const;
  // Converts each region (in source coordinates) in list order, to the same place moved by
  // `offset` in this frame. A region is first grown to even position and size where 4:2:0
  // chroma needs it and widened to a multiple of the SIMD block (32 pixels with AVX2, else 16)
  // where the routine runs in blocks, both within the source's visible rectangle; a region
  // that then does not fit either storage is skipped, the others are still converted.
  // Conversions from RGB into the converter's own YUV kernels need this frame's colour space
  // (its matrix picks the weights; without one nothing is converted); YUV to RGB uses the
  // source's matrix (BT.601 without one) at full range; 32-bit RGB to I420 is full range only
  // when this frame's range says so.
  void ConvertRegionsTo(const BitmapBuffer& source, std::span<const Rect> regions,
                        Point offset) const;
  // A heap copy of `frame`: same pixel format, scale and colour space, every visible sample
  // written. Its visible rectangle starts at the new storage's origin, except for 4:2:0 layouts
  // whose visible rectangle starts on an odd column or row: those are copied from the even
  // column and row before it, into a storage one sample wider or taller, with the visible
  // rectangle {x & 1, y & 1, width, height}, so that each chroma sample keeps its pair. An odd
  // last column and row are copied like the others. Empty when the frame has no storage, no
  // CPU-readable planes (a remote placeholder, a composited capture), a visible rectangle
  // outside its storage, a size no heap frame can have, a format the converter cannot copy
  // (P016, AR30), or when allocation fails; never a frame sharing the source's storage nor one
  // holding bytes nothing wrote.
  static BitmapBuffer CopyToCPUMemory(const BitmapBuffer& frame);
  // Writes the planes of the frame's storage (its whole size, not the visible rectangle) to
  // `file` as bare rows without the stride's padding, 16-bit samples as stored: one plane for
  // 10, 11, 23, 24; Y, U, V for 14, 16, 18, 20, 21, 22 (4:2:0 chroma floor(w/2) by floor(h/2));
  // Y and interleaved UV for 15, 26, 27. False, writing nothing, for other formats and storages
  // that give no CPU planes of their format. The stream is neither opened nor closed; write
  // errors are the stream's to report.
  static bool DumpRaw(const BitmapBuffer& frame, std::FILE* file);
  // How many bytes DumpRaw writes for a storage of this format and size; 0 for formats it
  // does not write.
  static uint64_t RawDumpSize(PixelFormat format, Size size);

 private:
  float scale_ = 1.0f;
  std::optional<colorspace::ColorSpaceInfo> colorSpace_;
  std::shared_ptr<BitmapStorageInterface> storage_;
  Rect visible_;
};

// "(size:(w:{}, h:{}),scale:{},pf:{},colorspace:{})": the frame's log text.
std::string FormatBitmapBuffer(const BitmapBuffer& frame);

}  // namespace zarn

// Spelled as the rest of the system spells the pixel layouts.
using PixelFormat = zarn::PixelFormat;
