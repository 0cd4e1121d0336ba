#pragma once

// Bitmaps the system makes for its own objects (a cursor's colour and mask), sharing pixels the
// object keeps. Internal to the stand-in.

#include <cstdint>
#include <memory>

#include "win32/Types.h"

namespace win32::detail {

// A top-down 32-bit bitmap of `width` x `height` over `bits` (width x height x 4 bytes, not
// copied: drawing on the bitmap copies them first). Released with DeleteObject like any other
// and listed as "bitmap" with `maker` (a string that lives as long as the process) in its
// subject. Null for an empty size or no bits.
HBITMAP ShareBitmap(LONG width, LONG height, std::shared_ptr<uint8_t[]> bits, const char* maker);

}  // namespace win32::detail
