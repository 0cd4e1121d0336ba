#include "zarn/base/RandomBytes.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace zarn {
namespace {

TEST(RandomBytesTest, GivesTheCountAskedFor) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{4}, size_t{20}, size_t{70000}}) {
    EXPECT_EQ(RandomBytes(count).size(), count);
  }
}

// Draws never repeat, and a large draw holds every byte value about equally often: a generator
// stuck on a value, or one leaving some bits unset, fails here.
TEST(RandomBytesTest, DrawsDifferAndCoverEveryByteValue) {
  std::set<std::vector<uint8_t>> states;
  for (int i = 0; i < 1000; ++i) states.insert(RandomBytes(20));
  EXPECT_EQ(states.size(), 1000u);

  std::array<int, 256> seen{};
  for (const uint8_t byte : RandomBytes(65536)) ++seen[byte];
  for (int value = 0; value < 256; ++value) {
    // 256 expected per value; 128 is eight standard deviations away.
    EXPECT_GT(seen[value], 128) << value;
    EXPECT_LT(seen[value], 384) << value;
  }
}

}  // namespace
}  // namespace zarn
