#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarn {

// The part of the host's "HTML Format" clipboard data that is sent to the viewer: the bytes
// between the offsets of "StartFragment:" and "EndFragment:", else between "StartHTML:" and
// "EndHTML:", else the whole data. A pair counts when 0 < start < end <= the data's length.
std::string_view HtmlClipboardPayload(std::string_view data);

// The offset written after `key` in an "HTML Format" block of `size` bytes. The key is looked
// for before the first zero byte (first match wins); the number runs from the key's end to the
// first CR, LF or zero byte, which must lie inside the block. It reads as a signed decimal after
// leading white space, up to the first non-digit (no digits: 0). -1 for a missing key, a missing
// terminator or a value outside the 32-bit signed range.
int32_t ParseCfHtmlOffset(const char* block, size_t size, std::string_view key);

}  // namespace zarn
