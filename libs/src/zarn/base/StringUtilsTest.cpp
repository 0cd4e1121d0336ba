/*
 * Checks the text helpers with literal inputs and exact expected results. The tests share no
 * state, so they can run in any order. Characters outside ASCII are written as byte escapes, so
 * the expected bytes do not depend on how the source file is encoded. Many inputs sit on a
 * boundary where a rule changes, such as the ninth byte of a masked secret or the first code point
 * past the Unicode range.
 */
#include "zarn/base/StringUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zarn {
namespace {

using Parts = std::vector<std::string>;

TEST(StringUtilsTest, SplitString) {
  struct Case {
    std::string text;
    const char* separator;
    size_t limit;
    Parts parts;
  };
  // The limit counts splits, not parts: "a.b.c" with limit 1 is cut once and gives two parts,
  // while limit 0 gives none. Two separators alone, as in "::", give three empty parts.
  const std::vector<Case> cases = {
      {"a.b.c", ".", 999999, {"a", "b", "c"}},
      {"a..b", ".", 999999, {"a", "", "b"}},
      {"a.b.", ".", 999999, {"a", "b", ""}},
      {"", ".", 999999, {}},
      {"abc", ".", 999999, {"abc"}},
      {"a.b.c", ".", 1, {"a", "b.c"}},
      {"a.b", ".", 0, {}},
      {"l1\r\n\r\nl2", "\r\n", 999999, {"l1", "", "l2"}},
      {"k=v=w", "=", 1, {"k", "v=w"}},
      {"::", ":", 999999, {"", "", ""}},
      {"abc", "", 999999, {"abc"}},
  };
  for (const Case& c : cases) {
    // The entry already in the list must survive, because SplitString appends. Clearing the list
    // first would fail every row, even those that add no parts.
    Parts parts{"kept"};
    SplitString(c.text, c.separator, parts, c.limit);
    Parts expected{"kept"};
    expected.insert(expected.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(parts, expected) << c.text << " / " << c.separator << " / " << c.limit;
  }
}

TEST(StringUtilsTest, ReplaceAllNeverRescansTheReplacement) {
  std::string text = "ab-ab-a";
  // The replacement contains the search text, so scanning it again would find new matches without
  // end. The final lone "a" is no match and stays.
  ReplaceAll(text, "ab", "abab");
  EXPECT_EQ(text, "abab-abab-a");
  text = "a\\b\\";
  ReplaceAll(text, "\\", "/");
  EXPECT_EQ(text, "a/b/");
  // An empty search text matches at every position, so it has to be turned away before the scan.
  ReplaceAll(text, "", "x");
  EXPECT_EQ(text, "a/b/");
  text = "aaa";
  ReplaceAll(text, "a", "");
  EXPECT_EQ(text, "");
}

TEST(StringUtilsTest, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("vP9", "VP9"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("VP9", "VP90"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by 32 but are not letters
  // 0xE9 and 0xC9 differ by 32, just as ASCII letter pairs do, yet must stay different.
  EXPECT_TRUE(EqualsIgnoreCase("\xE9", "\xE9"));
  EXPECT_FALSE(EqualsIgnoreCase("\xE9", "\xC9"));
}

TEST(StringUtilsTest, StringToBoolLooksAtTheFirstByteOnly) {
  for (const char* text : {"t", "True", "yes", "Y", "1", "9x"})
    EXPECT_TRUE(StringToBool(text)) << text;
  for (const char* text : {"", "0", "false", "no", "F", " true", "-1"}) {
    EXPECT_FALSE(ParseBoolText(text)) << text;
  }
}

TEST(StringUtilsTest, Utf8AndWideConversions) {
  EXPECT_EQ(Utf8ToWide("\xC3\xA9"), u"\u00E9");
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten bits,
  // 0x200, give 0xDE00.
  EXPECT_EQ(Utf8ToWide("a\xF0\x9F\x98\x80z"), (std::u16string{u'a', 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(Utf8ToWide(""), u"");
  // In order: a two-byte sequence cut short, the same after a valid letter, overlong forms of two
  // and three bytes, the encoded surrogate U+D800, U+110000, a lone continuation byte, a byte
  // UTF-8 never uses, and a three-byte sequence cut short.
  for (const char* invalid : {"\xC3", "a\xC3", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80",
                              "\xF4\x90\x80\x80", "\x80", "\xFF", "\xE2\x82"}) {
    EXPECT_EQ(Utf8ToWide(invalid), u"") << invalid;
  }
  // Long ASCII runs around other characters, and a fault after one, at every offset.
  for (size_t before = 0; before < 40; ++before) {
    const std::string ascii(before, 'a');
    EXPECT_EQ(Utf8ToWide(ascii + "\xF0\x9F\x98\x80" + ascii + "\xC3\xA9" + ascii),
              std::u16string(before, u'a') + u"\U0001F600" + std::u16string(before, u'a') +
                  u"\u00E9" + std::u16string(before, u'a'));
    // The valid run before the fault must not come through as a partial result.
    EXPECT_EQ(Utf8ToWide(ascii + "\x80" + ascii), u"") << before;
    EXPECT_EQ(Utf8ToWide(ascii + "\xE2\x82"), u"") << before;
  }

  // Into a caller's buffer of exactly the text's length (an overrun shows under ASan).
  for (const std::string& utf8 : {std::string(33, 'a'), std::string("\xF0\x9F\x98\x80"),
                                  std::string(17, 'a') + "\xC3\xA9", std::string()}) {
    std::vector<char16_t> buffer(utf8.size());
    const std::optional<size_t> written = Utf8ToWideInto(utf8, buffer.data());
    // This tests that a count is present, not that it is above zero: the empty text is valid and
    // gives 0.
    ASSERT_TRUE(written) << utf8;
    EXPECT_EQ(std::u16string(buffer.data(), *written), Utf8ToWide(utf8)) << utf8;
  }
  std::vector<char16_t> buffer(20);
  EXPECT_EQ(Utf8ToWideInto(std::string(17, 'a') + "\xE2\x82", buffer.data()), std::nullopt);

  const std::string text = "Zarn \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
  EXPECT_EQ(WideToUtf8(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(WideToUtf8(std::u16string{0xD83D}), "");        // unpaired high surrogate
  EXPECT_EQ(WideToUtf8(std::u16string{0xDE00, u'a'}), "");  // unpaired low surrogate
  EXPECT_EQ(WideToUtf8(std::u16string{0xD83D, u'a'}), "");
}

TEST(StringUtilsTest, CopyingVariantsLeaveTheirSourceAlone) {
  EXPECT_EQ(SplitStringToVector("a;b;;c", ";", 999999), (Parts{"a", "b", "", "c"}));
  // Only the first backslash splits; the second stays inside the last part.
  EXPECT_EQ(SplitStringToVector("DOM\\user\\x", "\\", 1), (Parts{"DOM", "user\\x"}));
  EXPECT_EQ(SplitStringToVector("", "\\", 1), Parts{});

  const std::string source = "ab-ab";
  EXPECT_EQ(ReplaceAllCopy(source, "ab", "abab"), "abab-abab");
  EXPECT_EQ(source, "ab-ab");
  EXPECT_EQ(ToLowerCopy("HwId\xC3\x89 ROOT\\Zarn"), "hwid\xC3\x89 root\\zarn");
}

TEST(StringUtilsTest, TrimWhitespaceKeepsInnerSpaces) {
  std::string text = " \t\r\nkey value\v\f \r\n";
  // Comparing addresses shows that the text is trimmed in place and returned by reference, not as
  // a copy.
  EXPECT_EQ(&TrimWhitespace(text), &text);
  EXPECT_EQ(text, "key value");
  text = " \t\r\n";
  EXPECT_EQ(TrimWhitespace(text), "");
  text = "\xA0x\xA0";  // not ASCII whitespace
  EXPECT_EQ(TrimWhitespace(text), "\xA0x\xA0");
}

TEST(StringUtilsTest, ToHexGivesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(ToHex({0x00, 0xAB}), "00ab");
  EXPECT_EQ(ToHex({0x0F, 0xF0, 0x7E}), "0ff07e");
  EXPECT_EQ(ToHex({}), "");
}

TEST(StringUtilsTest, MaskSecretShowsOnlyTheLastFourOfALongText) {
  EXPECT_EQ(MaskSecret("0123456789abcdef"), "************cdef");
  // Nine bytes is the shortest text that shows anything: five are masked and four remain.
  EXPECT_EQ(MaskSecret("123456789"), "*****6789");
  EXPECT_EQ(MaskSecret("12345678"), "********");
  EXPECT_EQ(MaskSecret("abc"), "***");
  EXPECT_EQ(MaskSecret(""), "");
  // The URL has 37 bytes, so 33 are masked.
  EXPECT_EQ(MaskSecret("https://h/v1/invite/redeem/secretcode"), std::string(33, '*') + "code");
}

}  // namespace
}  // namespace zarn
