#pragma once

// Frames in Direct3D 11 textures: one or more textures of one device per frame, opened on other
// devices through shared handles, copied on the GPU and read by the CPU through staging copies.

#include <memory>
#include <mutex>
#include <vector>

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

class DXBitmapStorage final : public BitmapStorageInterface {
 public:
  // Empty for pixel format 0, a non-positive side, a format without a texture layout or a
  // texture the device refuses.
  static std::shared_ptr<DXBitmapStorage> Create(PixelFormat format, int32_t width, int32_t height,
                                                 dx::ID3D11Device* device, dx::D3D11_USAGE usage,
                                                 dx::UINT cpuAccessFlags, dx::UINT bindFlags,
                                                 dx::UINT miscFlags, bool separatePlanes);
  // Around an existing texture of its own device; empty for a format without a pixel format.
  static std::shared_ptr<DXBitmapStorage> FromTexture(dx::ID3D11Texture2D* texture);
  // The source's textures opened on `device` through shared handles (no pixel copied); empty
  // when the textures are not shared or cannot be opened.
  static std::shared_ptr<DXBitmapStorage> OpenOnDevice(
      const std::shared_ptr<DXBitmapStorage>& source, dx::ID3D11Device1* device);

  ~DXBitmapStorage() override;
  DXBitmapStorage(const DXBitmapStorage&) = delete;
  DXBitmapStorage& operator=(const DXBitmapStorage&) = delete;

  Size GetSize() const override;
  PixelFormat GetPixelFormat() const override { return format_; }
  uint32_t GetStorageType() const override { return kDXBitmapStorageType; }
  // Each maps the textures for reading and answers null for another format or a failed map.
  const I420Access* GetI420Access() const override;
  const I42010bitAccess* GetI42010bitAccess() const override;
  const I444Access* GetI444Access() const override;
  const I44410bitAccess* GetI44410bitAccess() const override;
  const ARGB8Access* GetARGB8Access() const override;
  const NV12Access* GetNV12Access() const override;
  const P016Access* GetP016Access() const override;
  const AB30Access* GetAB30Access() const override;
  const AYUVAccess* GetAYUVAccess() const override;
  const P010Access* GetP010Access() const override;
  const RGBA16FloatAccess* GetRGBA16FloatAccess() const override;
  void Unmap() override { UnmapTextures(); }
  // Itself when CPU-readable, else a staging copy (recycled), or empty.
  std::shared_ptr<BitmapStorageInterface> CopyToCPUStorage() override;
  // The same, copying only the whole rows the regions touch, grown to even rows.
  std::shared_ptr<BitmapStorageInterface> CopyRegionsToCPUStorage(
      std::span<const Rect> regions) override;

  std::vector<dx::ComPtr<dx::ID3D11Texture2D>> GetTextures() const { return textures_; }
  const std::vector<dx::D3D11_TEXTURE2D_DESC>& Descriptions() const { return descriptions_; }
  dx::ID3D11Device* Device() const { return device_.Get(); }

  bool MapForCPU() const;
  bool MapForCopy() const;
  void UnmapTextures() const;
  bool CopyFrom(const DXBitmapStorage& source);
  bool CopyRegionFrom(const DXBitmapStorage& source, int32_t x, int32_t y);

 private:
  DXBitmapStorage() = default;
  bool Map(dx::D3D11_MAP type) const;
  // A recycled or new staging storage of this one's shape, unmapped; empty when none was made.
  std::shared_ptr<DXBitmapStorage> StagingCopy();
  static LogComponentPtr Log();

  std::vector<dx::ComPtr<dx::ID3D11Texture2D>> textures_;
  mutable std::vector<dx::D3D11_MAPPED_SUBRESOURCE> mapped_;
  std::vector<dx::D3D11_TEXTURE2D_DESC> descriptions_;
  PixelFormat format_ = PixelFormat::Unknown;
  dx::ComPtr<dx::ID3D11DeviceContext> context_;
  dx::ComPtr<dx::ID3D11Device> device_;
  LogComponentPtr log_;
  std::mutex stagingLock_;
  std::vector<std::shared_ptr<DXBitmapStorage>> stagingCache_;
  mutable I420Access i420_;
  mutable I42010bitAccess i42010_;
  mutable NV12Access nv12_;
  mutable I444Access i444_;
  mutable I44410bitAccess i44410_;
  mutable ARGB8Access argb_;
  mutable AYUVAccess ayuv_;
  mutable AB30Access ab30_;
  mutable P010Access p010_;
  mutable P016Access p016_;
  mutable RGBA16FloatAccess rgba16f_;
};

// Makes texture storages on one device from a description template (usage, bind, CPU access
// and misc flags); the owner sets the device and the template before the first storage.
class DXBitmapFactory : public BitmapStorageFactory {
 public:
  explicit DXBitmapFactory(LogComponentPtr log);
  ~DXBitmapFactory() override;
  void SetDevice(dx::ID3D11Device* device);
  dx::ID3D11Device* Device() const { return device_.Get(); }
  // The alignment has no meaning for textures.
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                 Align align) override;
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size) {
    return Create(format, size, Align{});
  }

  dx::D3D11_TEXTURE2D_DESC textureDescription{};
  bool separatePlanes = false;

 private:
  dx::ComPtr<dx::ID3D11Device> device_;
  LogComponentPtr log_;
};

}  // namespace zarn
