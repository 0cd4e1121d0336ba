#pragma once

// System metrics of the display family: the virtual screen (the bounding box of every monitor,
// from the display system under the root), whether the mouse buttons are swapped, the cursor
// size and whether the session is a remote one (per process, see DisplaySim.h).

#include "win32/Types.h"

namespace win32 {

constexpr int SM_CXCURSOR = 13;
constexpr int SM_CYCURSOR = 14;
constexpr int SM_SWAPBUTTON = 23;
constexpr int SM_XVIRTUALSCREEN = 76;
constexpr int SM_YVIRTUALSCREEN = 77;
constexpr int SM_CXVIRTUALSCREEN = 78;
constexpr int SM_CYVIRTUALSCREEN = 79;
constexpr int SM_REMOTESESSION = 0x1000;

// Only the metrics above are modelled; others answer 0.
int GetSystemMetrics(int index);

}  // namespace win32
