#pragma once

// Texture formats and how a texture of each lies in memory: planar formats keep their second
// plane (interleaved chroma) after the first, at height x row pitch.

#include <cstdint>

namespace dx {

enum DXGI_FORMAT : uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R16G16_UNORM = 35,
  DXGI_FORMAT_R8G8_UNORM = 49,
  DXGI_FORMAT_R16_UNORM = 56,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_AYUV = 100,
  DXGI_FORMAT_NV12 = 103,
  DXGI_FORMAT_P010 = 104,
  DXGI_FORMAT_P016 = 105,
  DXGI_FORMAT_420_OPAQUE = 106,
};

struct FormatLayout {
  uint32_t bytesPerPixel = 0;  // of the first plane
  bool biPlanar = false;       // a second plane of interleaved chroma, half width and height
  uint32_t chromaBytes = 0;    // bytes of one chroma pair in the second plane
};

// The layout of a format the stand-in models; bytesPerPixel 0 for the others.
FormatLayout LayoutOf(DXGI_FORMAT format);

// The row pitch of a texture's memory: wider than a row, so that code assuming tight rows shows.
uint32_t RowPitchFor(DXGI_FORMAT format, uint32_t width);

}  // namespace dx
