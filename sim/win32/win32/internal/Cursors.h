#pragma once

// The cursor position as the input family moves it. Internal to the stand-in.

#include "win32/Types.h"

namespace win32::detail {

POINT CursorPosition();
void MoveCursor(POINT point);

}  // namespace win32::detail
