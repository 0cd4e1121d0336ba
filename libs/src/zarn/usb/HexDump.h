#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn::usb {

// The layout of hexDump. The defaults are the layout every dump of this library uses: 16 bytes a
// row in two groups of eight, 48 hex characters a row.
struct HexDumpLayout {
  int32_t bytesPerGroup = 8;
  int32_t groupsPerRow = 2;
  std::string byteSeparator = " ";    // between two bytes of a group
  std::string groupSeparator = "  ";  // between two groups of a row
  char replacement = '.';             // shown for a byte outside 0x20..0x7E
};

// Raw bytes as rows of hex digits ("{:02X}") followed by one space and the bytes as characters.
// A short last row's hex part is padded with spaces to a full row's width, so that every
// character column starts at the same place. Rows are separated by "\n", with none after the
// last; no bytes give an empty string. Reads exactly `count` bytes from `bytes` (which may be
// null when `count` is 0). A layout count below 1 counts as 1.
std::string hexDump(const HexDumpLayout& layout, const uint8_t* bytes, size_t count);

}  // namespace zarn::usb
