/*
 * Formats bytes row by row into one string, hex digits first and the same bytes as characters
 * behind them.
 */
#include "zarn/usb/HexDump.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace zarn::usb {

std::string hexDump(const HexDumpLayout& layout, const uint8_t* bytes, size_t count) {
  // Counts below 1 become 1, which keeps perRow above 0; otherwise the row loop would not advance.
  const size_t perGroup = static_cast<size_t>(std::max(layout.bytesPerGroup, int32_t{1}));
  const size_t groups = static_cast<size_t>(std::max(layout.groupsPerRow, int32_t{1}));
  const size_t perRow = perGroup * groups;
  // With the defaults: 2 * (16 + 7) + 2 = 48.
  const size_t rowWidth = groups * (perGroup * 2 + (perGroup - 1) * layout.byteSeparator.size()) +
                          (groups - 1) * layout.groupSeparator.size();

  std::string out;
  for (size_t row = 0; row < count; row += perRow) {
    if (row > 0) out += '\n';
    const size_t end = std::min(count, row + perRow);
    const size_t start = out.size();
    for (size_t i = row; i < end; ++i) {
      const size_t inRow = i - row;
      // The separator goes before a byte, so a row does not end with one. By default byte 8 gets
      // the group separator.
      if (inRow > 0) out += inRow % perGroup == 0 ? layout.groupSeparator : layout.byteSeparator;
      fmt::format_to(std::back_inserter(out), "{:02X}", bytes[i]);
    }
    // Three bytes take 8 characters and get 40 spaces; a full row gets none.
    out.append(rowWidth - (out.size() - start), ' ');
    out += ' ';
    for (size_t i = row; i < end; ++i) {
      const bool printable = bytes[i] >= 0x20 && bytes[i] <= 0x7E;
      out += printable ? static_cast<char>(bytes[i]) : layout.replacement;
    }
  }
  return out;
}

}  // namespace zarn::usb
