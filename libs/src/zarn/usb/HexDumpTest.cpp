/*
 * Checks the layout of the hex dump: padding, row breaks, the character column and the edge cases.
 */
#include "zarn/usb/HexDump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::usb {
namespace {

std::string Dump(const std::vector<uint8_t>& bytes, const HexDumpLayout& layout = {}) {
  return hexDump(layout, bytes.data(), bytes.size());
}

TEST(HexDumpTest, ShortRowIsPaddedToTheFullHexWidth) {
  // Three bytes fill 8 of the 48 hex characters.
  EXPECT_EQ(Dump({0x41, 0x42, 0x0A}), "41 42 0A" + std::string(40, ' ') + " AB.");
}

TEST(HexDumpTest, FullRowsAreSeparatedWithoutATrailingLineFeed) {
  std::vector<uint8_t> bytes;
  // Bytes 0x1F to 0x2F: one more than a row holds, starting just below the printable range.
  for (int i = 0; i < 17; ++i) bytes.push_back(static_cast<uint8_t>(0x1F + i));
  EXPECT_EQ(Dump(bytes),
            "1F 20 21 22 23 24 25 26  27 28 29 2A 2B 2C 2D 2E . !\"#$%&'()*+,-.\n"
            "2F" +
                std::string(46, ' ') + " /");
}

TEST(HexDumpTest, CharacterColumnShowsOnlyPrintableAscii) {
  // 0x20 and 0x7E are the ends of the printable range; 0x7F is the first byte past it.
  EXPECT_EQ(Dump({0x20, 0x7E, 0x7F, 0x00, 0xFF}, {8, 2, " ", "  ", '*'}),
            "20 7E 7F 00 FF" + std::string(34, ' ') + "  ~***");
}

TEST(HexDumpTest, NoBytesGiveNothingAndBadLayoutsStillEnd) {
  EXPECT_EQ(hexDump(HexDumpLayout{}, nullptr, 0), "");
  // Both counts become 1, so each byte has its own row and neither separator appears.
  EXPECT_EQ(Dump({1, 2, 3}, {0, -1, ":", "|", '.'}), "01 .\n02 .\n03 .");
}

}  // namespace
}  // namespace zarn::usb
