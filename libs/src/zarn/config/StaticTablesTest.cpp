/*
 * These tests pin the contents of the static tables, including their order and the answers for
 * unknown codecs, so an edit to a table has to be repeated here on purpose.
 */
#include "zarn/config/StaticTables.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(StaticTablesTest, CodecNamesMatchIgnoringCase) {
  // Id 0 is VideoCodec::None. "VP" and "VP10" expect it because the whole name must match, not a
  // prefix.
  const struct {
    const char* name;
    int32_t id;
  } cases[] = {{"VP8", 1}, {"vP9", 2},  {"vp9", 2}, {"Vp9", 2}, {"h264", 3}, {"H265", 4},
               {"av1", 5}, {"VP10", 0}, {"VP", 0},  {"", 0},    {"H.264", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(EncoderIdRegistry::IdForName(c.name)), c.id) << c.name;
  }
}

TEST(StaticTablesTest, CodecIdsGiveTheirNames) {
  EXPECT_EQ(EncoderIdRegistry::NameForId(VideoCodec(1)), "VP8");
  EXPECT_EQ(EncoderIdRegistry::NameForId(VideoCodec(5)), "AV1");
  EXPECT_EQ(EncoderIdRegistry::NameForId(VideoCodec(0)), "Unknown");
  EXPECT_EQ(EncoderIdRegistry::NameForId(VideoCodec(6)), "Unknown");
  // The enum has a fixed 32-bit underlying type, so converting -1 or 6 to it is well defined.
  EXPECT_EQ(EncoderIdRegistry::NameForId(VideoCodec(-1)), "Unknown");
  EXPECT_EQ(VideoCodecTable().size(), 5u);
}

TEST(StaticTablesTest, PartnerColoursAreWholeBytesWithFullAlpha) {
  const uint32_t expected[] = {0x5297E6, 0x29AC3C, 0xC22220, 0xBBC405, 0xC742D0, 0x31C4BF};
  const auto& colors = PartnerColors();
  ASSERT_EQ(colors.size(), 6u);
  for (size_t i = 0; i < colors.size(); ++i) {
    // Rounding undoes the division by 255 even if the floating-point product lands slightly off a
    // whole number; truncating could then give 81 for 82.
    const auto byte = [](double component) {
      return static_cast<uint32_t>(std::lround(component * 255));
    };
    EXPECT_EQ(byte(colors[i].red) << 16 | byte(colors[i].green) << 8 | byte(colors[i].blue),
              expected[i])
        << i;
    EXPECT_EQ(colors[i].alpha, 1.0);
  }
}

TEST(StaticTablesTest, IceSchemesInRewriteOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"turn:", "turn://"}, {"turns:", "turns://"}, {"stun:", "stun://"}};
  EXPECT_EQ(IceUrlSchemes(), expected);
}

}  // namespace
}  // namespace zarn
