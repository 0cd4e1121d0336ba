#pragma once

// Control side of cursors: the shape shown, and which system cursors are replaced and by what.

#include <cstdint>
#include <map>
#include <vector>

#include "win32/Cursors.h"
#include "win32/SimCore.h"

namespace win32::sim {

// ---- The cursor shown and its shape ----

// A cursor as the platform keeps it: a colour cursor has `argb` (its alpha bytes all 0 for
// one without alpha) and an AND mask; a monochrome cursor has no colour, only the AND and XOR
// masks. Masks hold one entry per pixel, rows top-down, non-zero where the bit is set; an
// empty AND mask is clear.
struct CursorShape {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  // Colour pixels, 0xAARRGGBB, rows top-down; empty for a monochrome cursor.
  std::vector<uint32_t> argb = {};
  bool showing = true;
  POINT position = {};
  std::vector<uint8_t> andMask = {};
  std::vector<uint8_t> xorMask = {};  // monochrome only
};
// Shows `shape` as the cursor of this process's scripted desktop (a new handle for
// GetCursorInfo). Ignored on the X11 desktop, whose clients set its cursor.
void SetCursor(const CursorShape& shape);
// The standard arrow LoadCursorW(IDC_ARROW) answers: a monochrome 32 x 32 cursor, hotspot
// (0, 0), whose drawn part ends at column 19 and row 31 (white inside a black outline).
CursorShape StandardArrow();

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
