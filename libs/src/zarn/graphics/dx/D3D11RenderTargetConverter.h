#pragma once

// Rotates a texture into another by drawing one triangle over a render target of the
// destination, for GPUs whose shared textures cannot be written by compute shaders. No format
// conversion: both textures keep their formats.

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"

namespace zarn {

class D3D11RenderTargetConverter {
 public:
  explicit D3D11RenderTargetConverter(const LogComponentPtr& ownerLog);
  ~D3D11RenderTargetConverter();
  D3D11RenderTargetConverter(const D3D11RenderTargetConverter&) = delete;
  D3D11RenderTargetConverter& operator=(const D3D11RenderTargetConverter&) = delete;

  bool Init(dx::ID3D11Device* device);
  // Rotation 0 copies; 90, 180 and 270 draw rotated; any other value draws unrotated.
  bool Rotate(dx::ID3D11Texture2D* source, dx::ID3D11Texture2D* destination, int32_t rotation);
  // Returns once the GPU has run the work submitted so far, or after a bounded number of polls.
  void WaitForCompletion();

 private:
  LogComponentPtr log_;
  dx::ComPtr<dx::ID3D11Device> device_;
  dx::ComPtr<dx::ID3D11DeviceContext> context_;
  dx::ComPtr<dx::ID3D11VertexShader> vertexShader_;
  dx::ComPtr<dx::ID3D11PixelShader> pixelShader_;
  dx::ComPtr<dx::ID3D11Buffer> constants_;
  dx::ComPtr<dx::ID3D11SamplerState> sampler_;
  dx::ComPtr<dx::ID3D11Query> query_;
};

}  // namespace zarn
