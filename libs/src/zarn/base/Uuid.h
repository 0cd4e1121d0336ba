#pragma once

#include <string>

namespace zarn {

// A fresh random UUID as 36 lower-case hexadecimal characters grouped 8-4-4-4-12 with "-";
// the empty text when it cannot be converted to text.
std::string CreateUuidString();

}  // namespace zarn
