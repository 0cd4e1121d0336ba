#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// Text is UTF-8 in byte strings; wide text is UTF-16, used only towards platform calls.

// Appends the parts of `text` between occurrences of `separator` to `parts`, making at most
// `limit` splits (callers pass 1 for "first part and the rest" or 999999 for all). Adjacent
// separators give an empty part between them and a trailing one an empty last part; an empty
// text or a limit of 0 gives no parts. An empty separator splits nothing.
void SplitString(std::string_view text, const char* separator, std::vector<std::string>& parts,
                 size_t limit);

// Replaces every occurrence of `search`, scanning on after each inserted replacement (which is
// never searched again). An empty search text changes nothing.
void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement);

// True when the texts have the same length and equal bytes once ASCII letters are upper-cased;
// bytes 0x80-0xFF compare as themselves.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// True when the text starts with 't', 'T', 'y', 'Y' or a digit 1-9; false otherwise (also for
// the empty text, "0", "false", "no" and a leading blank).
bool ParseBoolText(std::string_view text);
// The same rule under the name the configuration store uses.
inline bool StringToBool(const std::string& text) { return ParseBoolText(text); }

// Strict conversions over the whole Unicode range; any invalid or truncated sequence (also an
// encoded or unpaired surrogate, an overlong form or a code point past U+10FFFF) makes the
// whole result empty.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
// The same UTF-8 conversion straight into `out`, which must have room for text.size() units
// (the most the text can give); the count of units written, or nothing for invalid text. For
// callers that place large text in a buffer of their own without a second copy.
std::optional<size_t> Utf8ToWideInto(std::string_view text, char16_t* out);

// The parts of `text` as SplitString gives them, in a new list.
std::vector<std::string> SplitStringToVector(std::string_view text, const char* separator,
                                             size_t limit);
// A copy of `source` with ReplaceAll applied; the source stays unchanged.
std::string ReplaceAllCopy(std::string_view source, std::string_view search,
                           std::string_view replacement);
// Removes the ASCII whitespace (space, tab, LF, VT, FF, CR) at the end, then at the start.
std::string& TrimWhitespace(std::string& text);
// The text with the letters A-Z turned to a-z; every other byte unchanged.
std::string ToLowerCopy(std::string_view text);
// Two lower-case hexadecimal digits per byte, in order.
std::string ToHex(const std::vector<uint8_t>& bytes);

// A secret (token, code, state, or a URL that carries one) as it may appear in a log: every
// byte but the last four replaced by '*'. A text of eight bytes or fewer is masked whole, so
// that a short secret never shows most of itself.
std::string MaskSecret(std::string_view secret);

}  // namespace zarn
