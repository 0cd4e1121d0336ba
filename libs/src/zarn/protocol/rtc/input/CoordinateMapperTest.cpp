/*
 * Checks the point mapping at three levels: CoordinateMapper alone, the scaling to absolute input
 * positions against simulated monitors, and RtcMapPartnerCordsWin following the configurations an
 * RtcControl sends. Config turns short display descriptions into protocol messages, and kPacked is
 * the two-display layout most of the lookups share. Expected points are worked out by hand from
 * the rectangles, and several are picked so that a wrong branch or a stale state would give a
 * different number.
 */
#include "zarn/protocol/rtc/input/CoordinateMapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "win32/DisplaySim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/input/RtcMapPartnerCordsWin.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

// Both arrays hold x, y, width, height in that order, the order in which Config copies them.
struct Display {
  std::string id;
  int capture[4];
  int local[4];
  bool primary = false;
};

// An empty `current` leaves the id unset, which the mapper treats as no selected display. A
// primary display gets flags 1, the bit FindPrimaryDisplay tests.
rtcproto::DisplayConfigMesg Config(const std::vector<Display>& displays,
                                   const std::string& current = {}) {
  rtcproto::DisplayConfigMesg config;
  if (!current.empty()) config.set_current_display_id(current);
  for (const Display& d : displays) {
    rtcproto::DisplayInfo* info = config.add_displays();
    info->set_id(d.id);
    info->set_flags(d.primary ? 1 : 0);
    auto set = [](rtcproto::Rect* r, const int(&v)[4]) {
      r->set_x(v[0]);
      r->set_y(v[1]);
      r->set_width(v[2]);
      r->set_height(v[3]);
    };
    set(info->mutable_capture_rect(), d.capture);
    set(info->mutable_desktop_rect(), d.local);
  }
  return config;
}

// Two displays side by side on the desktop, primary on the right at (0, 0); the partner's
// picture shows them at half size, left one first.
const std::vector<Display> kPacked = {
    {"0", {960, 0, 960, 540}, {0, 0, 1920, 1080}, true},
    {"1", {0, 0, 960, 540}, {-1920, 0, 1920, 1080}},
};

// The fixture is built anew for each test, so mapper_ starts without a configuration. log_ must
// stay declared ahead of mapper_, which is constructed from it.
class CoordinateMapperTest : public ::testing::Test {
 protected:
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  CoordinateMapper mapper_{log_};
};

// For the primary in kPacked, x 1440 lies 480 into a 960-wide capture shown 1920 wide, hence 960.
// The point above every display is clamped from (100, -50) to (100, 0) and lands at -1920 + 200 =
// -1720; its lost height is why it cannot map back.
TEST_F(CoordinateMapperTest, MapsBothWaysThroughTheConfiguration) {
  const struct {
    const char* name;
    std::vector<Display> displays;
    std::string current;
    DoublePoint partner;
    DoublePoint local;
    bool inverse = true;  // MapToPartner(local) gives partner back
  } cases[] = {
      {"inside the primary", kPacked, "", {960 + 480, 270}, {960, 540}},
      {"inside the left display", kPacked, "", {0, 0}, {-1920, 0}},
      {"selected display B: (0, 0) is its top-left minus the primary origin",
       {{"A", {0, 0, 800, 600}, {100, 50, 800, 600}, true},
        {"B", {800, 0, 640, 480}, {900, 50, 1280, 960}}},
       "B",
       {0, 0},
       {800, 0}},
      {"selected display scales by its own picture",
       {{"A", {0, 0, 800, 600}, {100, 50, 800, 600}, true},
        {"B", {800, 0, 640, 480}, {900, 50, 1280, 960}}},
       "B",
       {320, 240},
       {800 + 640, 480}},
      {"right edge of a capture rectangle: nearest display, clamped",
       kPacked,
       "",
       {1920, 100},
       {1920, 200},
       false},
      {"above every display: nearest display, clamped", kPacked, "", {100, -50}, {-1720, 0}, false},
      {"all identity: outside every display by the bounds ratio minus the primary origin",
       {{"0", {100, 100, 1000, 1000}, {100, 100, 1000, 1000}, true}},
       "",
       {50, 50},
       {-50, -50},
       false},
  };
  // All cases share one mapper, so those after the selected-display cases also show that a new
  // configuration clears the selection.
  for (const auto& c : cases) {
    ASSERT_TRUE(mapper_.SetDisplayConfig(Config(c.displays, c.current))) << c.name;
    EXPECT_EQ(mapper_.MapToLocal(c.partner), c.local) << c.name;
    if (c.inverse) {
      EXPECT_EQ(mapper_.MapToPartner(c.local), c.partner) << c.name;
    }
  }
}

// The order of the moves matters: (120, 10) lies in B alone and maps to 1000 + 70 * 2 = 1140, then
// (60, 10) lies in both. Trying the last display first would yield 1020 for it; the expected 60
// shows that the shortcut stays off when captures overlap.
TEST_F(CoordinateMapperTest, EachPointMapsByTheFirstDisplayHoldingItWhateverCameBefore) {
  // B's picture overlaps A's right half; a point in both belongs to A, listed first.
  const std::vector<Display> overlapping = {
      {"A", {0, 0, 100, 100}, {0, 0, 100, 100}, true},
      {"B", {50, 0, 100, 100}, {1000, 0, 200, 200}},
  };
  const struct {
    const char* name;
    const std::vector<Display>* displays;
    std::vector<std::pair<DoublePoint, DoublePoint>> moves;  // partner point, local point
  } cases[] = {
      {"overlapping pictures",
       &overlapping,
       {{{120, 10}, {1140, 20}},
        {{60, 10}, {60, 10}},
        {{120, 10}, {1140, 20}},
        {{60, 10}, {60, 10}}}},
      {"side by side, there and back",
       &kPacked,
       {{{0, 0}, {-1920, 0}},
        {{960 + 480, 270}, {960, 540}},
        {{10, 10}, {-1900, 20}},
        {{1919, 539}, {1918, 1078}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(mapper_.SetDisplayConfig(Config(*c.displays))) << c.name;
    for (const auto& [partner, local] : c.moves) {
      EXPECT_EQ(mapper_.MapToLocal(partner), local) << c.name << " " << partner.x;
    }
  }
  // A new configuration with fewer displays after a point on the last one of the old.
  ASSERT_TRUE(mapper_.SetDisplayConfig(Config(kPacked)));
  // This hit is on table entry 1. The next configuration has just entry 0, so the remembered index
  // has to be reset for the following lookup to stay in range.
  EXPECT_EQ(mapper_.MapToLocal({0, 0}), (DoublePoint{-1920, 0}));
  ASSERT_TRUE(mapper_.SetDisplayConfig(Config({{"0", {0, 0, 100, 100}, {0, 0, 200, 200}, true}})));
  EXPECT_EQ(mapper_.MapToLocal({50, 50}), (DoublePoint{100, 100}));
}

// A rejected configuration leaves the table empty, so the last call still returns its input.
TEST_F(CoordinateMapperTest, WithoutAConfigurationPointsPassThrough) {
  const DoublePoint p{123.5, -7};
  EXPECT_EQ(mapper_.MapToLocal(p), p);
  EXPECT_EQ(mapper_.MapToPartner(p), p);
  test::ScopedLogCapture capture;
  EXPECT_FALSE(mapper_.SetDisplayConfig(rtcproto::DisplayConfigMesg()));
  EXPECT_TRUE(capture->Contains("Rejecting display config with no displays", "coordmapper"));
  EXPECT_EQ(mapper_.MapToLocal(p), p);
}

TEST_F(CoordinateMapperTest, ZeroSizedRectanglesAreNeverNearestAndNeverDivide) {
  ASSERT_TRUE(mapper_.SetDisplayConfig(Config({
      {"0", {0, 0, 0, 1080}, {0, 0, 1920, 1080}, true},
      {"1", {3000, 0, 100, 100}, {1920, 0, 1000, 1000}},
  })));
  // The zero width differs from the local 1920, so the configuration is not an identity and
  // outside points go to the nearest display, not the bounds ratio.
  EXPECT_FALSE(mapper_.IsIdentity());
  // Next to the zero-width display, yet the far one is the nearest with a size.
  EXPECT_EQ(mapper_.FindNearestDisplay({1, 1}, CoordinateMapper::Side::Capture),
            mapper_.FindNearestDisplay({2999, 50}, CoordinateMapper::Side::Capture));
  // The point is clamped to (3000, 1) on display 1, whose scale is 10, giving (1920, 10).
  EXPECT_EQ(mapper_.MapToLocal({1, 1}), (DoublePoint{1920, 10}));

  // A selected display without a picture size maps nothing.
  ASSERT_TRUE(
      mapper_.SetDisplayConfig(Config({{"0", {0, 0, 0, 0}, {0, 0, 1920, 1080}, true}}, "0")));
  EXPECT_EQ(mapper_.MapToLocal({5, 6}), (DoublePoint{5, 6}));
  // Equal distances: the earliest display wins.
  ASSERT_TRUE(mapper_.SetDisplayConfig(Config({
      {"0", {0, 0, 100, 100}, {0, 0, 100, 100}, true},
      {"1", {200, 0, 100, 100}, {300, 0, 100, 100}},
  })));
  // Both displays are 50 away. Display 0 clamps to x 100; display 1 would have given 300. Its
  // differing local x also keeps the configuration from being an identity, which would bypass the
  // nearest search.
  EXPECT_EQ(mapper_.MapToLocal({150, 50}), (DoublePoint{100, 50}));
}

// The fallback origin (500, 500) cancels the display's desktop position: 500 + 10 - 500 = 10. With
// an origin of (0, 0) the result would be 510.
TEST_F(CoordinateMapperTest, WithoutAPrimaryTheFirstDisplayGivesTheOrigin) {
  test::ScopedLogCapture capture;
  ASSERT_TRUE(mapper_.SetDisplayConfig(Config({{"0", {0, 0, 100, 100}, {500, 500, 100, 100}}})));
  EXPECT_TRUE(
      capture->Contains("No primary display in config; using display 0 of 1", "coordmapper"));
  EXPECT_EQ(mapper_.MapToLocal({10, 10}), (DoublePoint{10, 10}));
}

class AbsoluteInputTest : public ::testing::Test {
 protected:
  win32::sim::ScopedSimRoot root_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  RtcMapPartnerCordsWin mapper_{log_};
};

// The expected values fit a scale of 65535 / (size - 1) with the fraction dropped: 959.5 * 65535 /
// 1919 = 32767.5 becomes 32767, and 65535 / 1079 = 60.7 becomes 60. Adding the left monitor makes
// the screen 3200 wide from x -1280, so 1919 is then 3199 from the left edge and still reaches
// 65535.
TEST_F(AbsoluteInputTest, ScalesOntoTheVirtualScreenReadAtEachCall) {
  win32::sim::SetMonitors({{.x = 0, .y = 0, .width = 1920, .height = 1080, .primary = true}});
  EXPECT_EQ(mapper_.MapToAbsoluteInput({1919, 1079}), (DoublePoint{65535, 65535}));
  EXPECT_EQ(mapper_.MapToAbsoluteInput({0, 0}), (DoublePoint{0, 0}));
  EXPECT_EQ(mapper_.MapToAbsoluteInput({959.5, 1}), (DoublePoint{32767, 60}));
  win32::sim::SetMonitors({{.x = 0, .y = 0, .width = 1920, .height = 1080, .primary = true},
                           {.x = -1280, .y = 0, .width = 1280, .height = 1024}});
  EXPECT_EQ(mapper_.MapToAbsoluteInput({-1280, 0}), (DoublePoint{0, 0}));
  EXPECT_EQ(mapper_.MapToAbsoluteInput({1919, 1079}), (DoublePoint{65535, 65535}));
  // A position that no integer holds is pinned, never converted with undefined behaviour.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(
      mapper_.MapToAbsoluteInput({1e300, -1e300}),
      (DoublePoint{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
  EXPECT_EQ(mapper_.MapToAbsoluteInput({nan, nan}), (DoublePoint{0, 0}));
}

class RtcMapPartnerCordsWinTest : public ::testing::Test {
 protected:
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "dp");
};

// CoordinateMapper itself accepts a configuration without a primary; the wrapper does not. Either
// later configuration would send (0, 0) to (0, 0), so the unchanged -1920 proves that neither was
// applied.
TEST_F(RtcMapPartnerCordsWinTest, FollowsTheControlsConfigurationAndIgnoresOneWithoutPrimary) {
  auto mapper = RtcMapPartnerCordsWin::Create(log_, control_);
  EXPECT_EQ(mapper->MapToLocal({0, 0}), (DoublePoint{0, 0}));
  control_->SendDisplayConfigChanged(Config(kPacked));
  EXPECT_EQ(mapper->MapToLocal({0, 0}), (DoublePoint{-1920, 0}));

  test::ScopedLogCapture capture;
  control_->SendDisplayConfigChanged(Config({{"0", {0, 0, 10, 10}, {0, 0, 20, 20}}}));
  EXPECT_TRUE(
      capture->Contains("Ignoring display config with no primary display", "rtc_cordmapper"));
  EXPECT_EQ(mapper->MapToLocal({0, 0}), (DoublePoint{-1920, 0}));  // the previous mapping

  // Detached, it no longer follows.
  mapper->SetControl(nullptr);
  control_->SendDisplayConfigChanged(Config({{"0", {0, 0, 10, 10}, {0, 0, 20, 20}, true}}));
  EXPECT_EQ(mapper->MapToLocal({0, 0}), (DoublePoint{-1920, 0}));
}

// The configuration is sent before the mapper exists, so Create has to pick it up from the
// control, not from a later signal.
TEST_F(RtcMapPartnerCordsWinTest, AConfigurationTheControlAlreadyKeepsAppliesAtOnce) {
  control_->SendDisplayConfigChanged(Config(kPacked));
  auto mapper = RtcMapPartnerCordsWin::Create(log_, control_);
  EXPECT_EQ(mapper->MapToLocal({0, 0}), (DoublePoint{-1920, 0}));
  // Re-attaching to another control drops the first one's signal.
  auto other = std::make_shared<RtcControl>(log_, "other");
  // The new control has no configuration yet, and the mapping from the first one stays in force
  // until it sends one. That one doubles sizes, taking (5, 5) to (10, 10).
  mapper->SetControl(other);
  control_->SendDisplayConfigChanged(Config({{"0", {0, 0, 10, 10}, {0, 0, 20, 20}, true}}));
  EXPECT_EQ(mapper->MapToLocal({0, 0}), (DoublePoint{-1920, 0}));
  other->SendDisplayConfigChanged(Config({{"0", {0, 0, 10, 10}, {0, 0, 20, 20}, true}}));
  EXPECT_EQ(mapper->MapToLocal({5, 5}), (DoublePoint{10, 10}));
}

}  // namespace
}  // namespace zarn
