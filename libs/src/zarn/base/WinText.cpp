/*
 * Converts between UTF-8 and UTF-16 in two passes: a call without a buffer measures the result, a
 * second one fills it.
 */
#include "zarn/base/WinText.h"

#include "win32/Strings.h"

namespace zarn::win {

std::u16string ToWide(std::string_view text) {
  // The system call reports a length of zero as an error, so empty text is answered before it.
  if (text.empty()) return {};
  const int n = win32::MultiByteToWideChar(win32::CP_UTF8, 0, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
  // A failed measurement gives n = 0 and so an empty result. The explicit input length means no
  // terminator is counted.
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0)
    win32::MultiByteToWideChar(win32::CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                               out.data(), n);
  return out;
}

std::string FromWide(std::u16string_view text) {
  if (text.empty()) return {};
  const int n = win32::WideCharToMultiByte(
      win32::CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                               out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace zarn::win
