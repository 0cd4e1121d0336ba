#pragma once

// The hardware encoders' input: a composited capture turned into one texture of the encoder's
// input format on the encoder's own device, with the frame's changed rectangles and the timing
// of the composition.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/D3D11PixelConverter.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

namespace zarn {

// Brings a texture onto one device: unchanged when it lives there, opened through its shared
// handles, or copied through system memory (a dynamic texture, then a GPU copy into a texture
// with unordered access when `copyToUav` is set).
class CrossDeviceCopier {
 public:
  // Sides above this, or more pixels than kMaxPixels, are not copied through system memory.
  static constexpr int32_t kMaxSide = 32768;
  static constexpr int64_t kMaxPixels = 268'435'456;

  CrossDeviceCopier(LogComponentPtr log, dx::ID3D11Device* device);
  std::shared_ptr<DXBitmapStorage> CopyAcrossDevices(
      const std::shared_ptr<BitmapStorageInterface>& storage);

  bool copyToUav = false;

 private:
  dx::ComPtr<dx::ID3D11Device1> device1_;
  PooledStorageFactory<DXBitmapFactory> stagingFactory_;
  PooledStorageFactory<DXBitmapFactory> uavFactory_;
  LogComponentPtr log_;
};

// Composes a capture for a hardware encoder. It is the GPU pixel converter it converts screens
// with; one encoder thread uses it.
class HwEncoderCompositor : public D3D11PixelConverter {
 public:
  struct ComposedFrame {
    BitmapBuffer frame;
    std::vector<Rect> dirtyRects;  // composition coordinates
  };

  explicit HwEncoderCompositor(const LogComponentPtr& parent);
  ~HwEncoderCompositor();

  // The encoder's device and its pooled factory of composite textures.
  bool Init(dx::ID3D11Device* device, std::shared_ptr<BitmapStorageFactory> factory);
  void Compose(std::optional<ComposedFrame>& out,
               const std::shared_ptr<CompositedScreenCaptureStorage>& storage,
               CaptureTimingRecord& stats, bool& passthrough);
  // The capture buffer's texture on the encoder's device, or empty.
  std::shared_ptr<DXBitmapStorage> AcquireScreenTexture(
      const ScreenCapture::ScreenCaptureBuffer& buffer);

  PixelFormat OutputFormat() const { return outputFormat_; }

 private:
  dx::ComPtr<dx::ID3D11Device> device_;
  std::shared_ptr<BitmapStorageFactory> compositeFactory_;
  std::unique_ptr<CrossDeviceCopier> copier_;
  PixelFormat outputFormat_ = PixelFormat::Unknown;
  LogComponentPtr log_;
};

}  // namespace zarn
