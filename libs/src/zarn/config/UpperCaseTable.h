#pragma once

#include <cstdint>
#include <map>

namespace zarn {

// The fixed lower-case to upper-case table the input injector uses to type characters while
// Caps Lock is on: 666 pairs over Latin, IPA, Greek, Cyrillic, Armenian, Georgian, circled and
// fullwidth letters. It is not the full Unicode case mapping (U+00DF and U+03C2 have no entry,
// U+0131 maps to U+0049, U+01C6 to U+01C4).
const std::map<int32_t, int32_t>& LowerToUpperCaseTable();

// The table's upper-case code point for `codePoint`, or `codePoint` itself when it is no key.
uint32_t ToUpperCodePoint(uint32_t codePoint);
// The same for one UTF-16 code unit (every upper-case form of the table is one unit too).
char16_t UnicodeToUpper(char16_t unit);

}  // namespace zarn
