#pragma once

// Cursors: the cursor the user sees with its shape, the cursor position, cursors made from
// AND/XOR planes, and the system cursors. Handles, images, the position and the system cursors
// are per process; delivered mouse input moves the position (see Input.h), input a hook
// swallowed does not. On the X11 desktop (ZARN_SIM_DISPLAY=x11) the shown shape comes from XFixes
// and its position from the pointer.

#include "win32/Gdi.h"
#include "win32/Messages.h"
#include "win32/Types.h"

namespace win32 {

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

// The cursor shown now. Its handle belongs to the system: it stays valid while the shape is
// current and is not destroyed by the caller; a hidden cursor keeps its handle with flags 0.
// cbSize must be sizeof(CURSORINFO). While the session's input desktop is "Winlogon" (the
// secure desktop) it fails with ERROR_ACCESS_DENIED.
BOOL GetCursorInfo(CURSORINFO* info);
// New DIB sections the caller deletes (32-bit, top-down, as this GDI keeps every bitmap). A
// colour cursor: hbmColor its BGRA image, hbmMask its AND mask of the same size. A monochrome
// cursor: no hbmColor, and hbmMask twice as high, the AND mask above the XOR mask. Mask pixels
// are 0x00FFFFFF where the bit is set, 0 where clear. ERROR_INVALID_CURSOR_HANDLE for an
// unknown handle.
BOOL GetIconInfo(HICON icon, ICONINFO* info);

// The system's shared cursors: only a null instance with IDC_ARROW is modelled (others:
// ERROR_RESOURCE_NAME_NOT_FOUND). The handle is shared; DestroyCursor on it succeeds and leaves
// it.
inline const LPCWSTR IDC_ARROW = reinterpret_cast<LPCWSTR>(uintptr_t{32512});
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);

// ---- Position, cursor objects and the system cursors ----

// HICON and HCURSOR are declared with the window classes (Messages.h).

// The system cursor ids (OCR_*) SetSystemCursor replaces.
constexpr DWORD OCR_NORMAL = 32512;
constexpr DWORD OCR_IBEAM = 32513;
constexpr DWORD OCR_WAIT = 32514;
constexpr DWORD OCR_CROSS = 32515;
constexpr DWORD OCR_UP = 32516;
constexpr DWORD OCR_SIZE = 32640;
constexpr DWORD OCR_ICON = 32641;
constexpr DWORD OCR_SIZENWSE = 32642;
constexpr DWORD OCR_SIZENESW = 32643;
constexpr DWORD OCR_SIZEWE = 32644;
constexpr DWORD OCR_SIZENS = 32645;
constexpr DWORD OCR_SIZEALL = 32646;
constexpr DWORD OCR_ICOCUR = 32647;
constexpr DWORD OCR_NO = 32648;
constexpr DWORD OCR_HAND = 32649;
constexpr DWORD OCR_APPSTARTING = 32650;
constexpr DWORD OCR_HELP = 32651;

constexpr UINT SPI_SETCURSORS = 0x0057;

// The cursor position in desktop pixels; (0, 0) after a reset. On the X11 desktop, the X
// server's pointer.
BOOL GetCursorPos(POINT* point);
BOOL SetCursorPos(int x, int y);

// A monochrome cursor: `andPlane` and `xorPlane` hold `height` rows of `width` bits each, rows
// padded to 16 bits. Sizes other than 1 to 256 fail with ERROR_INVALID_PARAMETER.
HCURSOR CreateCursor(HINSTANCE instance, int xHotSpot, int yHotSpot, int width, int height,
                     const void* andPlane, const void* xorPlane);
// A new cursor with the same image (a shown shape or a cursor made here), destroyed with
// DestroyCursor; ERROR_INVALID_CURSOR_HANDLE for an unknown one. A shown shape itself belongs
// to the system: destroying it succeeds and leaves it.
HICON CopyIcon(HICON icon);
BOOL DestroyCursor(HCURSOR cursor);
// Makes `cursor` the system cursor `id` (an OCR_* value, others: ERROR_INVALID_PARAMETER) and,
// as on Windows, destroys `cursor`.
BOOL SetSystemCursor(HCURSOR cursor, DWORD id);

// Only SPI_SETCURSORS (reloads the user's system cursors; `param` 0 and `data` null) is modelled.
BOOL SystemParametersInfoW(UINT action, UINT param, PVOID data, UINT winIni);

}  // namespace win32
