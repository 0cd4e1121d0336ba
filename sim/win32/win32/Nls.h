#pragma once

// Conversion of wide text to code pages. Only UTF-8 is modelled.

#include "win32/Types.h"

namespace win32 {

constexpr UINT CP_UTF8 = 65001;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// The bytes written (with the terminator when `wideCount` is -1), or the size needed when
// `size` is 0. 0 with the last error: ERROR_INSUFFICIENT_BUFFER when `size` is too small,
// ERROR_INVALID_PARAMETER for null text or a default character with UTF-8,
// ERROR_NO_UNICODE_TRANSLATION for a lone surrogate under WC_ERR_INVALID_CHARS (without the
// flag it becomes U+FFFD).
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR out,
                        int size, LPCSTR defaultChar, LPBOOL usedDefault);

}  // namespace win32
