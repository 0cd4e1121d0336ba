#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace zarn {

// Pixel layouts a frame can have; the codes are those the storages report and the frame
// records carry between processes.
enum class PixelFormat : int32_t {
  Unknown = 0,
  ARGB = 1,
  ABGR = 2,
  RGBA = 10,  // stored as bytes blue, green, red, alpha, like BGRA
  BGRA = 11,
  I420 = 14,
  NV12 = 15,
  I444 = 16,
  I444_10bit = 18,
  I420_10bit = 20,
  I420_12bit = 21,
  I444_12bit = 22,
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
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

}  // namespace colorspace

// The three planes of a planar YUV layout: the first byte of each plane and the distance in
// bytes from one row to the next. 16-bit samples are little-endian.
struct YuvPlanarAccess {
  uint8_t* dataY = nullptr;
  uint8_t* dataU = nullptr;
  uint8_t* dataV = nullptr;
  int64_t strideY = 0;
  int64_t strideU = 0;
  int64_t strideV = 0;
};
// One type per layout, so that a storage hands out exactly the accessor of its format.
struct I420Access : YuvPlanarAccess {};
struct I42010bitAccess : YuvPlanarAccess {};
struct I42012bitAccess : YuvPlanarAccess {};
struct I444Access : YuvPlanarAccess {};
struct I44410bitAccess : YuvPlanarAccess {};
struct I44412bitAccess : YuvPlanarAccess {};

// Storage type codes that code looking for a particular kind of storage compares with.
inline constexpr uint32_t kHeapStorageType = 0;
inline constexpr uint32_t kCompositedCaptureStorageType = 3;
inline constexpr uint32_t kSharedMemoryStorageType = 4;

// What holds (or stands for) a frame's pixels. Storages are always held by shared_ptr: the
// backing-storage chain hands out shared references to them.
class BitmapStorageInterface : public std::enable_shared_from_this<BitmapStorageInterface> {
 public:
  virtual ~BitmapStorageInterface() = default;
  virtual Size GetSize() const = 0;
  virtual PixelFormat GetPixelFormat() const = 0;
  // The kind of storage (codes above); heap memory unless the storage says otherwise.
  virtual uint32_t GetStorageType() const { return kHeapStorageType; }

  // Plane accessors, one per planar layout: null unless the storage holds planes of that
  // layout that the CPU can reach.
  virtual const I420Access* GetI420Access() const { return nullptr; }
  virtual const I42010bitAccess* GetI42010bitAccess() const { return nullptr; }
  virtual const I444Access* GetI444Access() const { return nullptr; }
  virtual const I42012bitAccess* GetI42012bitAccess() const { return nullptr; }
  virtual const I44410bitAccess* GetI44410bitAccess() const { return nullptr; }
  virtual const I44412bitAccess* GetI44412bitAccess() const { return nullptr; }

  // Whether the accessor of the storage's own format gives planes.
  virtual bool HasPlaneAccess() const { return GetPlanarAccess() != nullptr; }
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

  // The planes of the storage's own planar format, or null.
  const YuvPlanarAccess* GetPlanarAccess() const;
  // Writes black into the planes of the storage's planar format: luma 0, chroma at the middle
  // of the sample range. Other formats, and storages without planes, are left unchanged.
  void FillBlack();

  // The first storage of `type` met along the backing chain from `storage` (itself included),
  // or empty.
  static std::shared_ptr<BitmapStorageInterface> FindStorageOfType(
      const std::shared_ptr<BitmapStorageInterface>& storage, uint32_t type);
  static std::shared_ptr<BitmapStorageInterface> FindCompositedStorage(
      const std::shared_ptr<BitmapStorageInterface>& storage) {
    return FindStorageOfType(storage, kCompositedCaptureStorageType);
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
  std::shared_ptr<BitmapStorageInterface> CreateChecked(PixelFormat format, Size size,
                                                        Align align);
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

  // Converts `source`'s pixels into this frame's storage as one region when both visible
  // rectangles have the same size (otherwise does nothing). Returns whether it converted.
  bool ConvertTo(const BitmapBuffer& source) const;

 private:
  float scale_ = 1.0f;
  std::optional<colorspace::ColorSpaceInfo> colorSpace_;
  std::shared_ptr<BitmapStorageInterface> storage_;
  Rect visible_;
};

}  // namespace zarn
