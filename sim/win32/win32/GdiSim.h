#pragma once

// Control side of GDI: the objects this process holds.

#include <string>
#include <vector>

#include "win32/Gdi.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct GdiObject {
  uintptr_t value = 0;
  std::string kind = {};  // "display dc", "memory dc", "dib section"
  std::string subject = {};
};
// Live device contexts and bitmaps (stock objects left out), oldest first.
std::vector<GdiObject> GdiObjects();

}  // namespace win32::sim
