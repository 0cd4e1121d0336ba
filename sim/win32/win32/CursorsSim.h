#pragma once

// Control side of cursors.

#include <cstdint>
#include <vector>

#include "win32/Cursors.h"
#include "win32/SimCore.h"

namespace win32::sim {

// ---- The cursor shown and its shape ----

struct CursorShape {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  // Colour pixels with alpha, 0xAARRGGBB, rows top-down.
  std::vector<uint32_t> argb = {};
  bool showing = true;
  POINT position = {};
};
// Shows `shape` as the cursor of this process's scripted desktop (a new handle for
// GetCursorInfo). Ignored on the X11 desktop, whose clients set its cursor.
void SetCursor(const CursorShape& shape);

}  // namespace win32::sim
