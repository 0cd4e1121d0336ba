#pragma once

// Textures the stand-in's capture families fill from a monitor's frame buffer. Internal.

#include <functional>

#include "dx/D3D11.h"

namespace dx::detail {

// A new texture of the device (bind flags SHADER_RESOURCE and RENDER_TARGET, misc flags
// `miscFlags`) holding the 4-byte blue-green-red pixels, in `format` (B8G8R8A8_UNORM, or
// R16G16B16A16_FLOAT of value / 255).
HRESULT MakeFilledTexture(ID3D11Device* device, DXGI_FORMAT format, UINT width, UINT height,
                          const uint8_t* pixels, size_t stride, ID3D11Texture2D** texture,
                          UINT miscFlags = 0);

// The adapter vendor of a stand-in device (0 for another object or a removed adapter), for the
// GPU runtimes' stand-ins, which open sessions only on their vendor's devices.
UINT DeviceVendor(ID3D11Device* device);

// Runs `read` on a stand-in texture's memory (first plane at `bytes`, rows `pitch` apart, later
// planes after the luma rows) while the texture cannot change; false for another object.
bool ReadTextureMemory(ID3D11Texture2D* texture,
                       const std::function<void(const D3D11_TEXTURE2D_DESC& desc,
                                                const uint8_t* bytes, UINT pitch)>& read);

}  // namespace dx::detail
