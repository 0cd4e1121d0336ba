#pragma once

// The cursor position as the input family moves it, and the shown shapes' side of the one
// CopyIcon/DestroyCursor. Internal to the stand-in.

#include <optional>

#include "win32/Cursors.h"
#include "win32/Types.h"

namespace win32::detail {

POINT CursorPosition();
void MoveCursor(POINT point);

// A copy of the shape `icon`, or nullopt when `icon` is not a shape's handle.
std::optional<HICON> CopyShape(HICON icon);
// Destroys the shape `cursor` if it is a copy (the system's own stay); false when `cursor` is
// not a shape's handle.
bool DestroyShape(HCURSOR cursor);

}  // namespace win32::detail
