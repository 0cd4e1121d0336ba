#pragma once

// Textures the stand-in's capture families fill from a monitor's frame buffer. Internal.

#include "dx/D3D11.h"

namespace dx::detail {

// A new texture of the device (bind flags SHADER_RESOURCE and RENDER_TARGET) holding the
// 4-byte blue-green-red pixels, in `format` (B8G8R8A8_UNORM, or R16G16B16A16_FLOAT of value / 255).
HRESULT MakeFilledTexture(ID3D11Device* device, DXGI_FORMAT format, UINT width, UINT height,
                          const uint8_t* pixels, size_t stride, ID3D11Texture2D** texture);

}  // namespace dx::detail
