#pragma once

// Control side of cursors: which system cursors are replaced and by what.

#include <map>
#include <vector>

#include "win32/Cursors.h"
#include "win32/SimCore.h"

namespace win32::sim {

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
