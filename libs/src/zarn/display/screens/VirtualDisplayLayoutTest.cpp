/*
 * Checks where the two layouts put their displays and how large the frame gets. Fixed cases
 * compare exact positions, including ties the packed layout has to settle by rule, and a second
 * test does so under smaller limits. A randomized test checks properties instead: the displays are
 * joined, do not overlap, fill the frame exactly and take no more area than a strip that fits.
 * Overlap and Touch supply its geometry.
 */
#include "zarn/display/screens/VirtualDisplayLayout.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zarn {
namespace {

using Size = VirtualDisplayLayout::Size;
using Position = VirtualDisplayLayout::Position;
using Sizes = std::vector<Size>;
using Positions = std::vector<Position>;

// packed runs the packed layout with its default limits of 8192x8192, otherwise the horizontal one
// runs.
struct Case {
  std::string name;
  bool packed;
  Sizes sizes;
  Positions positions;
  Size frame;
};

TEST(VirtualDisplayLayoutTest, Cases) {
  const Size hd{1920, 1080};
  const Size uhd{3840, 2160};
  Sizes thirteen(13, hd);
  Positions thirteenAt;
  for (int32_t i = 0; i < 13; ++i) thirteenAt.push_back({1920 * i, 0});
  // The strip simply adds widths: 0, -10 and 4 give x = 0, 0, -10 and a frame -6 wide, with the
  // largest height, 7. Five displays of 1920 would need 9600, over the limit of 8192, so the
  // column of 5 * 1080 = 5400 wins.
  const std::vector<Case> cases = {
      {"horizontal", false, {hd, {1280, 1024}}, {{0, 0}, {1920, 0}}, {3200, 1080}},
      {"horizontal keeps odd sizes",
       false,
       {{0, 5}, {-10, 7}, {4, 3}},
       {{0, 0}, {0, 0}, {-10, 0}},
       {-6, 7}},
      {"horizontal, none", false, {}, {}, {0, 0}},
      {"packed, none", true, {}, {}, {0, 0}},
      {"packed, one", true, {hd}, {{0, 0}}, {1920, 1080}},
      {"packed, two: the strip wins the tie with the column",
       true,
       {hd, hd},
       {{0, 0}, {1920, 0}},
       {3840, 1080}},
      {"packed, five: too wide a strip gives the column",
       true,
       {hd, hd, hd, hd, hd},
       {{0, 0}, {0, 1080}, {0, 2160}, {0, 3240}, {0, 4320}},
       {1920, 5400}},
      {"packed, large over two small; the wider arrangement loses on the long side",
       true,
       {uhd, hd, hd},
       {{0, 0}, {0, 2160}, {1920, 2160}},
       {3840, 3240}},
      // The order (0, 2, 1) with a break after its second display ties with the large display
      // on top and comes first.
      {"packed, positions in input order",
       true,
       {hd, uhd, hd},
       {{0, 0}, {0, 1080}, {1920, 0}},
       {3840, 3240}},
      {"packed, a width of 0 is laid out horizontally",
       true,
       {hd, {0, 1080}, hd},
       {{0, 0}, {1920, 0}, {1920, 0}},
       {3840, 1080}},
      {"packed, a negative height is laid out horizontally",
       true,
       {hd, {1920, -1}},
       {{0, 0}, {1920, 0}},
       {3840, 1080}},
      {"packed, 13 displays are laid out horizontally",
       true,
       thirteen,
       thirteenAt,
       {1920 * 13, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.packed ? PackedVirtualDisplayLayout().Layout(c.sizes)
                                 : HorizontalVirtualDisplayLayout().Layout(c.sizes);
    EXPECT_EQ(result.positions, c.positions);
    EXPECT_EQ(result.frame, c.frame);
  }
}

TEST(VirtualDisplayLayoutTest, PackedKeepsWithinItsOwnLimits) {
  // Three 1920x1080 displays: neither the strip nor the column fits into 4000x3000, so two rows
  // do, the first break tried (one display, then two) winning the tie.
  const Sizes sizes(3, Size{1920, 1080});
  // The strip would be 5760 wide and the column 3240 high; two rows need 3840 by 2160.
  const auto result = PackedVirtualDisplayLayout(4000, 3000).Layout(sizes);
  EXPECT_EQ(result.frame, (Size{3840, 2160}));
  EXPECT_EQ(result.positions, (Positions{{0, 0}, {0, 1080}, {1920, 1080}}));
  // Nothing fits into 1000x1000: the strip and the column tie on area, and no exceeding
  // candidate counts as the plain strip, so the column wins on its shorter long side.
  const auto tooSmall = PackedVirtualDisplayLayout(1000, 1000).Layout(sizes);
  // Both cover 6220800 pixels, but the strip's long side is 5760 and the column's is 3240.
  EXPECT_EQ(tooSmall.frame, (Size{1920, 3240}));
}

// The strict comparisons let displays share an edge: one ending at x = 1920 and one starting there
// do not overlap.
bool Overlap(const Position& a, const Size& sa, const Position& b, const Size& sb) {
  return a.x < b.x + sb.width && b.x < a.x + sa.width && a.y < b.y + sb.height &&
         b.y < a.y + sa.height;
}

// True when facing edges coincide over a stretch longer than zero. Displays that meet just at a
// corner do not count, as the strict comparisons on the other axis fail.
bool Touch(const Position& a, const Size& sa, const Position& b, const Size& sb) {
  return ((a.x + sa.width == b.x || b.x + sb.width == a.x) && a.y < b.y + sb.height &&
          b.y < a.y + sa.height) ||
         ((a.y + sa.height == b.y || b.y + sb.height == a.y) && a.x < b.x + sb.width &&
          b.x < a.x + sa.width);
}

TEST(VirtualDisplayLayoutTest, PackedRandomSetsAreConnectedDisjointAndNoLargerThanTheStrip) {
  // The fixed seed gives the same sets on each run, so a failing round can be repeated.
  std::mt19937 random(76);
  const std::vector<Size> common = {{1920, 1080}, {1280, 1024}, {3840, 2160}, {1080, 1920},
                                    {2560, 1440}, {800, 600},   {1366, 768}};
  for (int round = 0; round < 1000; ++round) {
    // The first 900 rounds stay within 6 displays, where every order is tried; the last 100 go up
    // to 12, the largest count that is still packed.
    const size_t n = 1 + random() % (round < 900 ? 6 : 12);
    Sizes sizes;
    for (size_t i = 0; i < n; ++i) {
      if (random() % 2)
        sizes.push_back(common[random() % common.size()]);
      else
        sizes.push_back(
            {static_cast<int32_t>(1 + random() % 4000), static_cast<int32_t>(1 + random() % 4000)});
    }
    SCOPED_TRACE(round);
    const auto packed = PackedVirtualDisplayLayout().Layout(sizes);
    const auto strip = HorizontalVirtualDisplayLayout().Layout(sizes);
    ASSERT_EQ(packed.positions.size(), n);
    int64_t right = 0, bottom = 0;
    std::vector<bool> reached(n, false);
    reached[0] = true;
    // Spreads from display 0 over touching neighbours until a pass adds none; a display left out
    // is not connected.
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          if (reached[i] && !reached[j] &&
              Touch(packed.positions[i], sizes[i], packed.positions[j], sizes[j]))
            reached[j] = grew = true;
    }
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(reached[i]) << i;
      EXPECT_GE(packed.positions[i].x, 0);
      EXPECT_GE(packed.positions[i].y, 0);
      right = std::max<int64_t>(right, packed.positions[i].x + sizes[i].width);
      bottom = std::max<int64_t>(bottom, packed.positions[i].y + sizes[i].height);
      for (size_t j = i + 1; j < n; ++j)
        EXPECT_FALSE(Overlap(packed.positions[i], sizes[i], packed.positions[j], sizes[j]));
    }
    EXPECT_EQ(right, packed.frame.width);
    EXPECT_EQ(bottom, packed.frame.height);
    const int64_t area = int64_t{packed.frame.width} * packed.frame.height;
    const bool stripFits = strip.frame.width <= 8192 && strip.frame.height <= 8192;
    // Fitting the limits ranks before area, so a packed result may be larger than a strip that
    // exceeds them.
    if (stripFits) {
      EXPECT_LE(area, int64_t{strip.frame.width} * strip.frame.height);
    }
  }
}

}  // namespace
}  // namespace zarn
