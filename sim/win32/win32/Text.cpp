/*
 * Converts between the UTF-16 units of the wide API and UTF-8, and copies wide results into caller
 * buffers. Neither converter reports failure: ill-formed input becomes U+FFFD, so a round trip
 * need not give back the original. FilePath builds on FromWide and ToUtf8 to turn a path argument
 * into a native one, and answers with an error code.
 */
#include <cstring>

#include "win32/Errors.h"
#include "win32/internal/Text.h"

namespace win32::detail {

std::string ToUtf8(std::u16string_view text) {
  // Names and paths are mostly ASCII: that part is copied unit for unit into place.
  size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(text[i]);
  if (ascii == text.size()) return out;
  out.reserve(text.size());
  for (size_t i = ascii; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A half without its partner has no UTF-8 form. Only this unit is replaced; the next one is
      // still decoded.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      // A sequence cut off by the end of the text starts as not ok, which keeps the loop from
      // reading past it.
      bool ok = i + len <= text.size();
      // Keeps the lead byte's 7 - len payload bits: E2 82 AC builds 0x2, 0x82, then 0x20AC.
      uint32_t v = b & (0x7F >> len);
      for (size_t k = 1; ok && k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (c & 0x3F);
      }
      // The smallest value that needs this length; overlong forms such as C0 80 (value 0, below
      // 0x80) are refused.
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        // Steps over the lead byte alone, so C3 41 gives U+FFFD and then 'A'.
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::u16string FromWide(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

bool CopyOut(std::u16string_view text, LPWSTR buffer, DWORD capacity) {
  // Capacity counts units, not bytes, and includes the terminator. On failure the buffer is left
  // untouched.
  if (!buffer || capacity < text.size() + 1) return false;
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return true;
}

DWORD FilePath(LPCWSTR path, std::string& out) {
  const std::u16string wide = FromWide(path);
  // A null path arrives here as empty text. On this return `out` keeps its old value.
  if (wide.empty() || wide.find(u'\\') != std::u16string::npos) return ERROR_INVALID_NAME;
  out = ToUtf8(wide);
  return ERROR_SUCCESS;
}

}  // namespace win32::detail
