/*
 * Checks path parsing, the uid-to-index step and the numbering with tables of inputs and expected
 * results. The functions under test are pure, so no fixture is needed and the cases do not depend
 * on each other.
 */
#include "zarn/display/tools/VirtualDisplayNumbers.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::DisplayTools {
namespace {

TEST(VirtualDisplayNumbersTest, UidInTheInterfacePath) {
  struct Case {
    std::u16string path;
    std::optional<uint32_t> uid;
  };
  const std::vector<Case> cases = {
      {u"\\\\?\\DISPLAY#ZVM0001#1&2c3f&0&UID257#{e6f07b5f-ee97-4a90}", 257},
      {u"\\\\?\\DISPLAY#ZVM0001#1&UID256#x", 256},
      {u"&UID4294967295#", 4294967295u},
      {u"&UID4294967296#", std::nullopt},
      {u"&UID18446744073709551617#", std::nullopt},  // 20 digits: passed over, no wrap
      {u"&UID99999999999999999999999999#", std::nullopt},
      {u"&UID000000000000000000000000000257#", 257},                // leading zeros are only digits
      {u"\\\\?\\DISPLAY#ZVM0001#1&2c3f#{e6f07b5f}", std::nullopt},  // no "&UID"
      {u"&UID257", std::nullopt},                                   // no "#" after it
      {u"&UID#257#", std::nullopt},                                 // nothing between
      {u"&UID25x7#", std::nullopt},                                 // not a digit
      {u"&UID-1#", std::nullopt},
      {u"&UI", std::nullopt},
      {u"", std::nullopt},
      {u"&UID12#&UID34#", 12},  // the first "&UID" counts
  };
  for (const Case& c : cases) {
    // The path is narrowed character by character for the failure message, which works because the
    // paths here are plain ASCII.
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(ParseVirtualMonitorUid(c.path), c.uid);
  }
  EXPECT_EQ(VirtualMonitorIndexFromUid(256), std::nullopt);
  // A uid below 257 must give no index; a plain subtraction would wrap to a huge one.
  EXPECT_EQ(VirtualMonitorIndexFromUid(0), std::nullopt);
  EXPECT_EQ(VirtualMonitorIndexFromUid(257), 0u);
  EXPECT_EQ(VirtualMonitorIndexFromUid(264), 7u);
  EXPECT_EQ(VirtualMonitorIndexFromUid(UINT32_MAX), UINT32_MAX - 257);
}

TEST(VirtualDisplayNumbersTest, AssignsNumbers) {
  using Indices = std::vector<std::optional<uint32_t>>;
  using Numbers = std::vector<uint32_t>;
  struct Case {
    Indices indices;
    Numbers numbers;
  };
  // In {none, 1, 0} both 0 and 1 belong to later entries, so the first gets 2. In {5, 5, 5} the
  // first keeps 5 and the repeats get 0 and 1. An index that is kept does not move the counter, so
  // the entry after UINT32_MAX gets 0.
  const std::vector<Case> cases = {
      {{}, {}},
      {{3, std::nullopt, 3, 0}, {3, 1, 2, 0}},
      {{std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}},
      {{std::nullopt, 0, std::nullopt}, {1, 0, 2}},
      {{5, 5, 5}, {5, 0, 1}},
      {{std::nullopt, 1, 0}, {2, 1, 0}},
      // The counter only moves forward: later numbers rise along the list.
      {{std::nullopt, std::nullopt, 0, std::nullopt}, {1, 2, 0, 3}},
      {{UINT32_MAX, std::nullopt}, {UINT32_MAX, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(AssignVirtualDisplayNumbers(c.indices), c.numbers);
}

}  // namespace
}  // namespace zarn::DisplayTools
