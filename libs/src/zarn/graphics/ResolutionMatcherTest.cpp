/*
 * Checks how ResolutionMatcher ranks modes. A table of targets and candidate lists goes through
 * FindBestMatch, and a second test looks at the partial scores that Score returns. The fixture's
 * helper loads a list into its matcher and reports the winner by the index field, which the table
 * uses as a label to tell otherwise equal modes apart.
 */
#include "zarn/graphics/ResolutionMatcher.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zarn {
namespace {

using Mode = ResolutionMatcher::Mode;

class ResolutionMatcherTest : public ::testing::Test {
 protected:
  uint64_t Best(const Mode& target, const std::vector<Mode>& candidates) {
    // Replaces the whole list, so a case does not see the candidates of the one before.
    matcher_.candidates = candidates;
    return matcher_.FindBestMatch(target).index;
  }
  ResolutionMatcher matcher_{Logger::Instance()->CreateComponent("test", {})};
};

TEST_F(ResolutionMatcherTest, ResolutionThenScaleThenRefreshDecide) {
  const Mode fullHd60{1920, 1080, 1.0f, 60, 0};
  struct Case {
    const char* what;
    Mode target;
    std::vector<Mode> candidates;
    // The index field of the expected winner, not its position: in the row with 7 and 8, 7 sits at
    // position 0.
    uint64_t best;
  };
  const Case cases[] = {
      {"the refresh rate decides between equal sizes",
       fullHd60,
       {{1920, 1080, 1.0f, 30, 0}, {1920, 1080, 1.0f, 60, 1}},
       1},
      {"the exact size beats a closer refresh rate",
       fullHd60,
       {{1920, 1200, 1.0f, 60, 0}, {1920, 1080, 1.0f, 30, 1}},
       1},
      {"no refresh rate in the target is taken as 60",
       {1920, 1080, 1.0f, 0, 0},
       {{1920, 1080, 1.0f, 144, 0}, {1920, 1080, 1.0f, 60, 1}},
       1},
      {"a candidate's refresh rate of 0 counts as 0",
       fullHd60,
       {{1920, 1080, 1.0f, 0, 0}, {1920, 1080, 1.0f, 30, 1}},
       1},
      {"the scale is compared before the refresh rate",
       fullHd60,
       {{1920, 1080, 2.0f, 60, 0}, {1920, 1080, 1.0f, 30, 1}},
       1},
      {"equal scores keep the earlier candidate",
       fullHd60,
       {{1280, 720, 1.0f, 60, 7}, {1280, 720, 1.0f, 60, 8}},
       7},
      {"height 0 makes every score NaN: the first candidate stays",
       {1920, 0, 1.0f, 60, 0},
       {{800, 600, 1.0f, 60, 3}, {1920, 1080, 1.0f, 60, 4}},
       3},
      {"scale 0 is NaN at the second level: the first candidate stays",
       {1920, 1080, 0.0f, 60, 0},
       {{1920, 1080, 1.0f, 30, 5}, {1920, 1080, 1.0f, 60, 6}},
       5},
  };
  for (const auto& c : cases) EXPECT_EQ(Best(c.target, c.candidates), c.best) << c.what;
}

TEST_F(ResolutionMatcherTest, ScoresAndTheEmptyList) {
  // gtest builds a new fixture for this test, so the candidates set by the table test are not in
  // this matcher.
  const Mode none = matcher_.FindBestMatch({1920, 1080, 1.0f, 60, 0});
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
  EXPECT_EQ(none.scale, 1.0f);
  EXPECT_EQ(none.refreshRate, 60);
  EXPECT_EQ(none.index, 0u);

  const Mode target{1000, 500, 1.0f, 60, 0};
  const auto same = ResolutionMatcher::Score(target, {1000, 500, 1.0f, 60, 0});
  EXPECT_EQ(same.resolution, 1.0);
  EXPECT_EQ(same.scale, 1.0);
  EXPECT_EQ(same.refresh, 1.0);
  // A width off by the whole target width scores 0 on that axis, as does one off by twice it;
  // the height and the aspect ratio still count.
  const auto once = ResolutionMatcher::Score(target, {2000, 500, 1.0f, 30, 0});
  // The aspect ratios are 4 and 6 against the target's 2, so they too are off by one and two times
  // the target value. Both results are 0.25: being off by more than the whole target value costs
  // nothing further.
  const auto twice = ResolutionMatcher::Score(target, {3000, 500, 1.0f, 30, 0});
  EXPECT_DOUBLE_EQ(once.resolution, (0.5 + 0.0) * 0.5);
  EXPECT_DOUBLE_EQ(twice.resolution, (0.5 + 0.0) * 0.5);
  EXPECT_DOUBLE_EQ(once.refresh, 0.5);
  // NaN compares false with any number, so such a score cannot win a greater-than comparison.
  EXPECT_TRUE(std::isnan(ResolutionMatcher::Score({0, 0, 1.0f, 60, 0}, target).resolution));
}

}  // namespace
}  // namespace zarn
