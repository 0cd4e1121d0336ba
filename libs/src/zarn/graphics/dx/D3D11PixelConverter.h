#pragma once

// Converts and rotates single-texture frames on the GPU with compute shaders: B8G8R8A8 into
// NV12, B8G8R8A8 or AYUV (full-range BT.709), and scRGB half floats into tone-mapped sRGB
// B8G8R8A8. Belongs to one thread.

#include <optional>

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"

namespace zarn {

class D3D11PixelConverter {
 public:
  explicit D3D11PixelConverter(const LogComponentPtr& ownerLog);
  ~D3D11PixelConverter();
  D3D11PixelConverter(const D3D11PixelConverter&) = delete;
  D3D11PixelConverter& operator=(const D3D11PixelConverter&) = delete;

  bool Init(dx::ID3D11Device* device);
  // Writes the source, converted and rotated by `rotation` degrees, into the destination's
  // texture; the destination must be made for unordered access and have the rotated size.
  bool Convert(BitmapBuffer source, BitmapBuffer destination, int32_t rotation);
  // The unrotated source converted into a new storage of `format` from `factory`.
  std::optional<BitmapBuffer> ConvertToNewStorage(BitmapBuffer source, PixelFormat format,
                                                  BitmapStorageFactory& factory);
  // Returns once the GPU has run the work submitted so far, or after a bounded number of polls.
  void WaitForCompletion();

  // Pooled storages this converter can write, on its device.
  PooledStorageFactory<DXBitmapFactory>& OutputFactory() { return outputFactory_; }
  // SDR white in scRGB units (nits / 80); positive.
  void SetSdrWhiteLevel(float level) { sdrWhiteLevel_ = level; }
  float SdrWhiteLevel() const { return sdrWhiteLevel_; }

 private:
  using Path = bool (D3D11PixelConverter::*)(dx::ID3D11Texture2D*, dx::ID3D11Texture2D*,
                                             const dx::D3D11_TEXTURE2D_DESC&,
                                             const dx::D3D11_TEXTURE2D_DESC&, int32_t);
  dx::ComPtr<dx::ID3D11ShaderResourceView> CreateSourceView(dx::ID3D11Texture2D* texture);
  bool ConvertARGB8ToNV12(dx::ID3D11Texture2D* source, dx::ID3D11Texture2D* destination,
                          const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                          const dx::D3D11_TEXTURE2D_DESC& destinationDesc, int32_t rotation);
  bool ConvertARGB8ToARGB8(dx::ID3D11Texture2D* source, dx::ID3D11Texture2D* destination,
                           const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                           const dx::D3D11_TEXTURE2D_DESC& destinationDesc, int32_t rotation);
  bool ConvertARGB8ToAYUV(dx::ID3D11Texture2D* source, dx::ID3D11Texture2D* destination,
                          const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                          const dx::D3D11_TEXTURE2D_DESC& destinationDesc, int32_t rotation);
  bool ConvertFloat16ToARGB8(dx::ID3D11Texture2D* source, dx::ID3D11Texture2D* destination,
                             const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                             const dx::D3D11_TEXTURE2D_DESC& destinationDesc, int32_t rotation);
  struct Pass;
  bool Run(const Pass& pass, dx::ID3D11Texture2D* source,
           const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
           const dx::D3D11_TEXTURE2D_DESC& destinationDesc, int32_t rotation);

  LogComponentPtr log_;
  dx::ComPtr<dx::ID3D11Device3> device_;
  dx::ComPtr<dx::ID3D11DeviceContext> context_;
  dx::ComPtr<dx::ID3D11ComputeShader> nv12Shader_;
  dx::ComPtr<dx::ID3D11ComputeShader> argbShader_;
  dx::ComPtr<dx::ID3D11ComputeShader> ayuvShader_;
  dx::ComPtr<dx::ID3D11ComputeShader> hdrShader_;
  dx::ComPtr<dx::ID3D11Buffer> constants_;
  dx::ComPtr<dx::ID3D11SamplerState> sampler_;
  dx::ComPtr<dx::ID3D11Query> query_;
  PooledStorageFactory<DXBitmapFactory> outputFactory_;
  float sdrWhiteLevel_ = 1.0f;
};

}  // namespace zarn
