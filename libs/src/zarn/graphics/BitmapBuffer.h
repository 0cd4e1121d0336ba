#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace zarn {

// Pixel layouts a frame can have; the codes are those the storages report.
enum class PixelFormat : int32_t {
  Unknown = 0,
  ARGB = 1,
  ABGR = 2,
  NV12 = 10,
  I420 = 14,
  I444 = 16,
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

// What holds (or stands for) a frame's pixels.
class BitmapStorageInterface {
 public:
  virtual ~BitmapStorageInterface() = default;
  virtual Size GetSize() const = 0;
  virtual PixelFormat GetPixelFormat() const = 0;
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
