/*
 * Checks the UTF-8 conversion's byte counts, output and error codes, including the size query and
 * lone surrogates.
 */
#include <gtest/gtest.h>

#include <string>

#include "win32/Errors.h"
#include "win32/Nls.h"
#include "win32/SimCore.h"

namespace win32 {
namespace {

TEST(NlsTest, WideCharToMultiByteWritesUtf8WithTheCallersSizeRules) {
  sim::ScopedSimRoot root;
  const char16_t* text = u"C:\u00e9\U0001F600";  // 2 + 2 + 4 bytes, then the terminator
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 9);
  char out[16] = {};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 16, nullptr, nullptr), 9);
  EXPECT_EQ(std::string(out), "C:\xc3\xa9\xf0\x9f\x98\x80");
  // An explicit count of 2 converts "C:" alone, with no terminator counted.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 2, out, 16, nullptr, nullptr), 2);

  struct Case {
    UINT codePage;
    DWORD flags;
    const char16_t* text;
    int count;
    int size;
    DWORD error;
  };
  // A high surrogate with no low one after it: an error under the flag, otherwise 1 + 3 + 1 = 5
  // bytes.
  const char16_t lone[] = {u'a', 0xD800, 0};
  for (const Case& c : {Case{CP_UTF8, 0, text, -1, 3, ERROR_INSUFFICIENT_BUFFER},
                        Case{CP_UTF8, 0, nullptr, -1, 0, ERROR_INVALID_PARAMETER},
                        Case{CP_UTF8, 0, text, 0, 0, ERROR_INVALID_PARAMETER},
                        Case{CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, 0, 1113}}) {
    // Cleared first, so that the code read afterwards comes from this call and not from the
    // previous case.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(c.codePage, c.flags, c.text, c.count, c.size ? out : nullptr,
                                  c.size, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Without the flag a lone surrogate becomes U+FFFD.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, nullptr, 0, nullptr, nullptr), 5);
}

}  // namespace
}  // namespace win32
