/*
 * Looks up a format's bytes per pixel and chroma layout in a switch and derives a row pitch from
 * them; a format the switch does not list has zero bytes per pixel, so its pitch is just the 64
 * extra bytes.
 */
#include "dx/Formats.h"

namespace dx {

FormatLayout LayoutOf(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return {8, false, 0};
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_AYUV:
    case DXGI_FORMAT_R16G16_UNORM:
      return {4, false, 0};
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R16_UNORM:
      return {2, false, 0};
    case DXGI_FORMAT_R8_UNORM:
      return {1, false, 0};
    case DXGI_FORMAT_NV12:
    case DXGI_FORMAT_420_OPAQUE:
      return {1, true, 2};
    case DXGI_FORMAT_P010:
    case DXGI_FORMAT_P016:
      return {2, true, 4};
    default:
      return {};
  }
}

uint32_t RowPitchFor(DXGI_FORMAT format, uint32_t width) {
  const FormatLayout layout = LayoutOf(format);
  uint32_t row = layout.bytesPerPixel * width;
  if (layout.biPlanar) {
    // Rounding up matters for odd widths: NV12 at width 5 has 5 luma bytes but 2 * 3 = 6 chroma
    // bytes, so the chroma row sets the pitch, 320.
    const uint32_t chromaRow = layout.chromaBytes * ((width + 1) / 2);
    if (chromaRow > row) row = chromaRow;
  }
  // Rounded up to 256 bytes, plus 64 more.
  return (row + 255) / 256 * 256 + 64;
}

}  // namespace dx
