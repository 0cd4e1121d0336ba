#pragma once

// Code-page conversion: UTF-8 (CP_UTF8) only.

#include "win32/Types.h"

namespace win32 {

constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

// Sizes count units of the output (bytes or UTF-16 units); a length of -1 takes the input up
// to and with its terminator. A zero output size asks for the size needed.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out,
                        int outSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out,
                        int outSize, LPCSTR defaultChar, LPBOOL usedDefault);

}  // namespace win32
