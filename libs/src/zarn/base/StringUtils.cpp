/*
 * Splits, replaces, compares, trims and formats text, and converts it between UTF-8 and UTF-16.
 * Case and whitespace rules cover ASCII only and ignore the locale, so the bytes of longer UTF-8
 * sequences pass through unchanged. The conversions are strict: one malformed sequence discards
 * the whole result, and the string versions then return an empty string, just as they do for empty
 * input. The copying variants wrap the ones that fill or change their argument.
 */
#include "zarn/base/StringUtils.h"

#include <cstdint>

namespace zarn {

// Appends to `parts` without clearing it. The limit counts splits, not parts: "a,b,c" with a limit
// of 1 gives "a" and "b,c". Neighbouring or trailing separators give empty parts, and an empty
// separator gives the whole text as one part.
void SplitString(std::string_view text, const char* separator, std::vector<std::string>& parts,
                 size_t limit) {
  // A limit of 0 adds nothing at all, not the unsplit text.
  if (text.empty() || limit == 0) return;
  const std::string_view sep(separator);
  size_t start = 0;
  if (!sep.empty()) {
    size_t splits = 0;
    size_t p = 0;
    while (splits < limit && p + sep.size() <= text.size()) {
      if (text.compare(p, sep.size(), sep) == 0) {
        parts.emplace_back(text.substr(start, p - start));
        // Jumps over the whole match, so matches never overlap: "aaa" split at "aa" gives "" and
        // "a".
        p += sep.size();
        start = p;
        ++splits;
      } else {
        ++p;
      }
    }
  }
  parts.emplace_back(text.substr(start));
}

void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement) {
  // An empty search text would match at every position and the loop would never end.
  if (search.empty()) return;
  // The search resumes after the inserted text, so replacing "a" with "aa" ends. Neither view may
  // point into `text`, whose bytes move.
  for (size_t p = text.find(search); p != std::string::npos;
       p = text.find(search, p + replacement.size())) {
    text.replace(p, search.size(), replacement);
  }
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // 32 is the distance between the two ASCII cases; other bytes must match exactly.
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Only the first character counts: "true", "Yes" and "10" are true, while "0", "on" and " true"
// are false.
bool ParseBoolText(std::string_view text) {
  if (text.empty()) return false;
  const char c = text.front();
  return c == 't' || c == 'T' || c == 'y' || c == 'Y' || (c >= '1' && c <= '9');
}

// `out` needs room for text.size() units, and no terminator is written. On failure it may already
// hold the part converted so far.
std::optional<size_t> Utf8ToWideInto(std::string_view text, char16_t* out) {
  // Every byte gives at most one unit (a four-byte sequence gives two), so the text's length
  // bounds the result.
  char16_t* const start = out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  constexpr size_t kRun = 16;
  for (size_t i = 0; i < size;) {
    // Runs of ASCII, the bulk of most text, are widened a block at a time.
    while (size - i >= kRun) {
      uint8_t high = 0;
      for (size_t k = 0; k < kRun; ++k) high |= bytes[i + k];
      // The OR of the 16 bytes has its top bit set if any of them is not ASCII; the code below
      // then takes one character before the block is tried again.
      if (high & 0x80) break;
      for (size_t k = 0; k < kRun; ++k) out[k] = bytes[i + k];
      out += kRun;
      i += kRun;
    }
    // The last block may end exactly at the end of the text, where there is no lead byte to read.
    if (i == size) break;
    const uint8_t lead = bytes[i];
    size_t length;
    char32_t code;
    // The smallest code that needs this length; anything below it is an overlong form, such as C0
    // 80 for zero.
    char32_t minimum;
    if (lead < 0x80) {
      *out++ = lead;
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // Keeps the loop below from reading past the end when the last sequence is cut short.
    if (size - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return std::nullopt;
    if (code >= 0x10000) {
      // The remaining 20 bits are split in two halves: 0x1F600 becomes 0xF600 and then the pair
      // D83D DE00.
      code -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (code >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(code);
    }
    i += length;
  }
  return static_cast<size_t>(out - start);
}

std::u16string Utf8ToWide(std::string_view text) {
  // One pass into a buffer of the bounding size, cut to what was written.
  std::u16string wide(text.size(), u'\0');
  const std::optional<size_t> written = Utf8ToWideInto(text, wide.data());
  if (!written) return {};
  wide.resize(*written);
  return wide;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string utf8;
  // Enough for pure ASCII; other text can take up to three bytes per unit and makes the string
  // grow.
  utf8.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xDC00 && code <= 0xDFFF) return {};  // a low surrogate without its high one
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
      // Joins the pair, D83D DE00 giving 0x1F600, and steps over its second half.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (code < 0x80) {
      utf8.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return utf8;
}

std::vector<std::string> SplitStringToVector(std::string_view text, const char* separator,
                                             size_t limit) {
  std::vector<std::string> parts;
  SplitString(text, separator, parts, limit);
  return parts;
}

std::string ReplaceAllCopy(std::string_view source, std::string_view search,
                           std::string_view replacement) {
  std::string copy(source);
  ReplaceAll(copy, search, replacement);
  return copy;
}

namespace {
// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// Cuts the end first, so that erasing the front moves fewer characters. Text of nothing but
// whitespace becomes empty.
std::string& TrimWhitespace(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsAsciiSpace(text[end - 1])) --end;
  text.erase(end);
  size_t start = 0;
  while (start < text.size() && IsAsciiSpace(text[start])) ++start;
  text.erase(0, start);
  return text;
}

std::string ToLowerCopy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // High half first and always two digits, so 0x0A gives "0a".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

// Keeps the length and shows the last four characters, so "abcdefghij" gives "******ghij". Up to
// eight characters are hidden entirely, since four would be half of them or more.
std::string MaskSecret(std::string_view secret) {
  constexpr size_t kShown = 4;
  constexpr size_t kShortest = 8;
  if (secret.size() <= kShortest) return std::string(secret.size(), '*');
  std::string masked(secret.size() - kShown, '*');
  masked.append(secret.substr(secret.size() - kShown));
  return masked;
}

}  // namespace zarn
