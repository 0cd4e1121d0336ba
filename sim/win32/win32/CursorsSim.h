#pragma once

// Control side of cursors: the shape shown, and which system cursors are replaced and by what.

#include <cstdint>
#include <map>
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

// ---- System cursors ----

struct CursorImage {
  int width = 0;
  int height = 0;
  std::vector<BYTE> andPlane;
  std::vector<BYTE> xorPlane;
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};
// The system cursors replaced by SetSystemCursor since the last reset or SPI_SETCURSORS, by id;
// empty while the user's cursors show.
std::map<DWORD, CursorImage> SystemCursors();

}  // namespace win32::sim
