#pragma once

// Captured screens on stand-in GPU devices for the hardware encoders' tests and benchmarks:
// B8G8R8A8 textures filled with given pixels, wrapped as capture buffers, held in a composited
// capture storage as the capture compositor holds them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dx/internal/Textures.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"
#include "zarn/protocol/rtc/screencapture/testing/TestScreenBuffer.h"

namespace zarn::test {

// A B8G8R8A8 texture of the device holding `bgra` (rows of 4 * width bytes), with `misc` flags
// (D3D11_RESOURCE_MISC_SHARED for a screen as the desktop duplication hands it over).
inline std::shared_ptr<DXBitmapStorage> BgraTexture(dx::ID3D11Device* device, int32_t width,
                                                    int32_t height,
                                                    const std::vector<uint8_t>& bgra,
                                                    dx::UINT misc = 0) {
  dx::ComPtr<dx::ID3D11Texture2D> texture;
  if (dx::detail::MakeFilledTexture(device, dx::DXGI_FORMAT_B8G8R8A8_UNORM,
                                    static_cast<dx::UINT>(width), static_cast<dx::UINT>(height),
                                    bgra.data(), static_cast<size_t>(width) * 4,
                                    texture.GetAddressOf(), misc) != win32::S_OK)
    return nullptr;
  return DXBitmapStorage::FromTexture(texture.Get());
}

// A composited capture: screens added by id, read by the hardware compositor.
class GpuDesktop {
 public:
  explicit GpuDesktop(PixelFormat format = PixelFormat::I420,
                      const colorspace::ColorSpaceInfo& colorSpace = {})
      : context_(std::make_shared<CaptureCompositor::CaptureCompositorContext>()),
        format_(format),
        colorSpace_(colorSpace) {}

  // Holds `screen` as the latest image of its screen, with what changed.
  std::shared_ptr<TestScreenBuffer> Put(const std::string& id, Size extent,
                                        std::shared_ptr<BitmapStorageInterface> screen,
                                        std::pair<int32_t, int32_t> origin = {0, 0},
                                        std::vector<Rect> dirty = {}) {
    std::optional<BitmapBuffer> frame;
    if (screen) frame = BitmapBuffer(std::move(screen));
    auto buffer = std::make_shared<TestScreenBuffer>(id, extent, dirty, frame, origin);
    std::lock_guard lock(context_->mutex);
    context_->buffers[id] = {buffer, std::move(dirty)};
    ++context_->ingestCount;
    return buffer;
  }
  // The frame an encoder is handed.
  BitmapBuffer Frame(Size extent) {
    return BitmapBuffer(std::make_shared<CompositedScreenCaptureStorage>(
        context_, format_, colorSpace_, extent,
        Logger::Instance()->CreateComponent("desktop", {})));
  }
  std::shared_ptr<CompositedScreenCaptureStorage> Storage(Size extent) {
    return std::static_pointer_cast<CompositedScreenCaptureStorage>(Frame(extent).GetStorage());
  }
  const std::shared_ptr<CaptureCompositor::CaptureCompositorContext>& Context() { return context_; }

 private:
  std::shared_ptr<CaptureCompositor::CaptureCompositorContext> context_;
  PixelFormat format_;
  colorspace::ColorSpaceInfo colorSpace_;
};

}  // namespace zarn::test
