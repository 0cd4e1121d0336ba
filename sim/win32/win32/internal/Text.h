#pragma once

// UTF-8/UTF-16 conversion and the file-path rule of the stand-in. Internal.

#include <string>
#include <string_view>

#include "win32/Types.h"

namespace win32::detail {

// Invalid sequences become U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string ToUtf16(std::string_view text);
// A null pointer gives empty text.
std::u16string FromWide(LPCWSTR text);
// Copies text and terminator into a caller's buffer of `capacity` units; false when too small.
bool CopyOut(std::u16string_view text, LPWSTR buffer, DWORD capacity);

// File paths use the platform separator. A path holding a backslash (a separator the caller
// forgot to translate) or nothing at all is refused with ERROR_INVALID_NAME; the result is
// ERROR_SUCCESS and `out` the UTF-8 path otherwise.
DWORD FilePath(LPCWSTR path, std::string& out);

}  // namespace win32::detail
