#pragma once

// GDI: device contexts of the display adapters and in memory, DIB sections and copies between
// them. A display context reads its monitor's frame buffer (DisplaySim.h); memory contexts
// and bitmaps live in this process.

#include "win32/Messages.h"
#include "win32/Types.h"

namespace win32 {

ZARN_WIN32_DECLARE_HANDLE(HBITMAP);
ZARN_WIN32_DECLARE_HANDLE(HRGN);
using HGDIOBJ = void*;

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: rows top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
constexpr DWORD BI_RGB = 0;
// The colour space endpoints of a BITMAPV5HEADER (fixed point 2.30), kept as read.
struct CIEXYZTRIPLE {
  LONG values[9];
};
// A BITMAPINFOHEADER with masks and colour space; GetDIBits reads its first 40 bytes the same.
struct BITMAPV5HEADER {
  DWORD bV5Size;
  LONG bV5Width;
  LONG bV5Height;  // negative: rows top-down
  WORD bV5Planes;
  WORD bV5BitCount;
  DWORD bV5Compression;
  DWORD bV5SizeImage;
  LONG bV5XPelsPerMeter;
  LONG bV5YPelsPerMeter;
  DWORD bV5ClrUsed;
  DWORD bV5ClrImportant;
  DWORD bV5RedMask;
  DWORD bV5GreenMask;
  DWORD bV5BlueMask;
  DWORD bV5AlphaMask;
  DWORD bV5CSType;
  CIEXYZTRIPLE bV5Endpoints;
  DWORD bV5GammaRed;
  DWORD bV5GammaGreen;
  DWORD bV5GammaBlue;
  DWORD bV5Intent;
  DWORD bV5ProfileData;
  DWORD bV5ProfileSize;
  DWORD bV5Reserved;
};
static_assert(sizeof(BITMAPV5HEADER) == 124);
constexpr DWORD LCS_WINDOWS_COLOR_SPACE = 0x57696E20;  // 'Win '
constexpr DWORD LCS_GM_BUSINESS = 1;
struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};
constexpr UINT DIB_RGB_COLORS = 0;

constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD CAPTUREBLT = 0x40000000;

constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr UINT RDW_ERASE = 0x0004;
constexpr UINT RDW_ALLCHILDREN = 0x0080;
constexpr UINT RDW_UPDATENOW = 0x0100;
constexpr UINT RDW_FRAME = 0x0400;

// Only a display adapter's name ("\\.\DISPLAYn") as the first argument is modelled, the others
// null; an adapter that does not exist gives null with ERROR_INVALID_PARAMETER.
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR output, const void* initData);
// The screen's context: only a null window is modelled. Release it with ReleaseDC.
HDC GetDC(HWND window);
// 1 when `dc` came from GetDC, else 0.
int ReleaseDC(HWND window, HDC dc);
// A memory context (holding a 1 x 1 stock bitmap) compatible with `dc` (null: the screen).
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Only bitmaps into memory contexts are modelled. Answers the object selected before; null with
// ERROR_INVALID_HANDLE for an unknown context or bitmap, or a bitmap selected elsewhere.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// A bitmap selected into a context is not deleted (FALSE), as on the platform.
BOOL DeleteObject(HGDIOBJ object);
// Only 32-bit BI_RGB sections without a file mapping are modelled; the pixels start black.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset);
// Only bitmaps are modelled: fills a BITMAP (with its bits) and answers its size; 0 with
// ERROR_INVALID_HANDLE for anything else, ERROR_INVALID_PARAMETER for a buffer too small.
int GetObjectW(HGDIOBJ object, int size, void* out);
// Reads `lines` rows of a bitmap from row `start` (counted from the top when the header asks
// for top-down rows, from the bottom otherwise) into `bits` as 32-bit BI_RGB pixels; answers
// the rows copied. Only 32-bit BI_RGB output of the bitmap's own width is modelled (0 with
// ERROR_INVALID_PARAMETER otherwise; ERROR_INVALID_HANDLE for an unknown context or bitmap).
// A 1-bit mask, which this GDI keeps as 32-bit pixels, reads as 0x00FFFFFF where set and 0
// where clear, as the platform's does.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info,
              UINT usage);
// Copies from a display context (its monitor's pixels, at monitor coordinates) or a memory
// context into a memory context's bitmap; parts outside either side are left alone. Only SRCCOPY
// (with or without CAPTUREBLT) is modelled. A display context whose monitor has gone fails with
// ERROR_INVALID_HANDLE.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
            DWORD rop);

// Recorded only (the journal holds the flags).
// Stock objects: the white and the black brush only.
constexpr int WHITE_BRUSH = 0;
constexpr int BLACK_BRUSH = 4;
HGDIOBJ GetStockObject(int object);
// Fills the rectangle, clipped to the bitmap of a memory context, with a stock brush's colour
// (alpha byte 0). Nonzero on success; nothing to see with the stock bitmap selected.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);

BOOL RedrawWindow(HWND window, const RECT* update, HRGN region, UINT flags);

}  // namespace win32
