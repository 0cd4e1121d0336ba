#pragma once

#include <string>

namespace zarn {

// A fresh random UUID as 36 lower-case hexadecimal characters grouped 8-4-4-4-12 with "-";
// the empty text when it cannot be converted to text.
std::string CreateUuidString();
// Whether `text` has that form (hexadecimal digits of either case).
bool IsUuidString(const std::string& text);

}  // namespace zarn
