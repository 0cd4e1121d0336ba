/*
 * Converts UTF-16 text to UTF-8 under the Win32 calling rules. Checks run in a fixed order:
 * injected fault, unmodelled request, bad arguments, lone surrogates, then buffer size. Failures
 * return 0 and set the last error, and nothing is written to the output before all checks have
 * passed.
 */
#include <cstring>
#include <string>

#include "win32/Errors.h"
#include "win32/Nls.h"
#include "win32/internal/Call.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

constexpr DWORD kNoUnicodeTranslation = 1113;  // ERROR_NO_UNICODE_TRANSLATION

bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate followed by a low one is a valid pair; skipping the low half keeps it
      // from being taken for a lone one.
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR out,
                        int size, LPCSTR defaultChar, LPBOOL usedDefault) {
  detail::ApiCall call("WideCharToMultiByte", {}, std::to_string(codePage));
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(0);
  }
  if (codePage != CP_UTF8 || (flags & ~WC_ERR_INVALID_CHARS)) {
    call.Unmodelled(codePage != CP_UTF8 ? "code page " + std::to_string(codePage) : "flags");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return call.Return(0);
  }
  if (!wide || wideCount < -1 || wideCount == 0 || size < 0 || (size > 0 && !out) || defaultChar ||
      usedDefault) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(0);
  }
  // With -1 the view includes the terminator, so it is converted and counted; an explicit count
  // adds none.
  std::u16string_view text =
      wideCount == -1 ? std::u16string_view(wide, std::char_traits<char16_t>::length(wide) + 1)
                      : std::u16string_view(wide, static_cast<size_t>(wideCount));
  if ((flags & WC_ERR_INVALID_CHARS) && HasLoneSurrogate(text)) {
    SetLastError(kNoUnicodeTranslation);
    return call.Return(0);
  }
  const std::string bytes = detail::ToUtf8(text);
  const int needed = static_cast<int>(bytes.size());
  // A size query ends here, which is why a null output is accepted when size is 0.
  if (size == 0) return call.Return(needed);
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return call.Return(0);
  }
  std::memcpy(out, bytes.data(), bytes.size());
  return call.Return(needed);
}

}  // namespace win32
