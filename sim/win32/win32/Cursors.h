#pragma once

// Cursors: the cursor the user sees, with its shape. Handles and images are per process; on the
// X11 desktop (ZARN_SIM_DISPLAY=x11) the shape comes from XFixes and the position from the
// pointer.

#include "win32/Gdi.h"
#include "win32/Types.h"

namespace win32 {

ZARN_WIN32_DECLARE_HANDLE(HICON);
using HCURSOR = HICON;

// ---- The cursor shown and its shape ----

constexpr DWORD CURSOR_SHOWING = 0x00000001;

struct CURSORINFO {
  DWORD cbSize;
  DWORD flags;  // CURSOR_SHOWING, or 0 when no cursor shows
  HCURSOR hCursor;
  POINT ptScreenPos;
};

struct ICONINFO {
  BOOL fIcon;  // FALSE: a cursor
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};

// The cursor shown now. Its handle belongs to the system: it stays valid while the shape shows
// and is not destroyed by the caller. cbSize must be sizeof(CURSORINFO).
BOOL GetCursorInfo(CURSORINFO* info);
// Two new DIB sections the caller deletes: hbmColor the colour image (32-bit, top-down BGRA
// with alpha) and hbmMask its AND mask as a 32-bit section of the same size, clear as a colour
// cursor with alpha has it. ERROR_INVALID_CURSOR_HANDLE for an unknown handle.
BOOL GetIconInfo(HICON icon, ICONINFO* info);
// A new cursor with the same image, destroyed with DestroyCursor; ERROR_INVALID_CURSOR_HANDLE
// for an unknown one.
HICON CopyIcon(HICON icon);
BOOL DestroyCursor(HCURSOR cursor);

}  // namespace win32
