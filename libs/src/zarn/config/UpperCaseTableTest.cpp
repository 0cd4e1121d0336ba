/*
 * Checks the expanded map as a whole (size, both ends, relations between keys and values) and then
 * single mappings through both lookup functions. The samples favour the ends of runs and the gaps
 * beside them, where a wrong row would show.
 */
#include "zarn/config/UpperCaseTable.h"

#include <set>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(UpperCaseTableTest, HoldsTheFixedPairsAndNothingElse) {
  const auto& table = LowerToUpperCaseTable();
  ASSERT_EQ(table.size(), 666u);
  EXPECT_EQ(table.begin()->first, 0x61);
  EXPECT_EQ(table.begin()->second, 0x41);
  EXPECT_EQ(table.rbegin()->first, 0xFF5A);
  std::multiset<int32_t> values;
  for (const auto& [key, value] : table) {
    values.insert(value);
    EXPECT_LE(value, 0xFFFF);
  }
  // No upper-case result is itself a key, so applying the mapping twice gives the same as applying
  // it once.
  for (const auto& [key, value] : table) EXPECT_EQ(table.count(value), 0u) << std::hex << value;
  // Two keys share this value, so the table cannot be inverted without losing one of them.
  EXPECT_EQ(values.count(0x49), 2u);  // from U+0069 and U+0131
}

TEST(UpperCaseTableTest, MapsKeysAndPassesEverythingElseThrough) {
  const struct {
    uint32_t in, out;
  } cases[] = {
      {0x0069, 0x0049},
      {0x0131, 0x0049},
      {0x00FF, 0x0178},
      {0x01C6, 0x01C4},
      {0x01C9, 0x01C7},
      {0x01F3, 0x01F1},
      {0x0258, 0x018E},
      {0x0259, 0x018F},
      {0x03AC, 0x0386},
      {0x03C3, 0x03A3},
      {0x0451, 0x0401},
      {0x0586, 0x0556},
      {0x10D0, 0x10A0},
      {0x10F5, 0x10C5},
      {0x1E95, 0x1E94},
      {0x1F57, 0x1F5F},
      {0x1FA7, 0x1FAF},
      {0x24D0, 0x24B6},
      {0xFF41, 0xFF21},
      {0xFF5A, 0xFF3A},
      // not keys
      {0x00B5, 0x00B5},
      {0x00DF, 0x00DF},
      {0x00F7, 0x00F7},
      {0x017F, 0x017F},
      {0x01DD, 0x01DD},
      {0x03C2, 0x03C2},
      {0x045D, 0x045D},
      {0x1E9B, 0x1E9B},
      {0x1F52, 0x1F52},
      {0x0041, 0x0041},
      {0x0130, 0x0130},
      {0x0030, 0x0030},
      {0x0000, 0x0000},
      {0x1F600, 0x1F600},
      {0x10FF41, 0x10FF41},
      {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpperCodePoint(c.in), c.out) << std::hex << c.in;
    // Narrowing a larger value would change the question: 0x10FF41 cut to 16 bits is 0xFF41, which
    // is a key and maps to 0xFF21.
    if (c.in <= 0xFFFF) {
      EXPECT_EQ(UnicodeToUpper(char16_t(c.in)), c.out) << std::hex << c.in;
    }
  }
}

}  // namespace
}  // namespace zarn
