#pragma once

#include <string>
#include <string_view>

namespace zarn::win {

// UTF-8 to the platform's wide text and back, through the system's conversion calls.
std::u16string ToWide(std::string_view text);
std::string FromWide(std::u16string_view text);

}  // namespace zarn::win
