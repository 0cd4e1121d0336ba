#pragma once

#include <optional>

#include "win32/Dwm.h"
#include "win32/SimCore.h"

namespace win32::sim {

// Scripts DwmIsCompositionEnabled's answer; nullopt gives the desktop's own answer again.
// Reset() clears it.
void SetCompositionEnabled(std::optional<bool> enabled);

}  // namespace win32::sim
