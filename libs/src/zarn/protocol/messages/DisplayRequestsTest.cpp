/*
 * Checks the create-displays validation, the matching of layout entries and the two frame-rate
 * readings against fixed inputs. The validation is table driven: a row's shapes are turned into a
 * protobuf request, checked once, and all four result fields are compared, so a row pins the exact
 * error text as well as the verdict. Rows holding two faults pin the order of the checks. The
 * matching and frame-rate tests build small messages directly, where the presence of a field
 * matters as much as its value.
 */
#include "zarn/protocol/messages/DisplayRequests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarn {
namespace {

using CreateDisplays = rtcproto::VirtualDisplayControlMesg_CreateDisplays;

// The defaults describe a display that passes the checks, so a row names just the fields it puts
// under test. All modes of one shape share the same size and rate.
struct DisplayShape {
  int modes = 1;
  int width = 1920;
  int height = 1080;
  std::optional<uint32_t> id = std::nullopt;
  uint32_t hz = 60;
};

CreateDisplays Request(const std::vector<DisplayShape>& shapes) {
  CreateDisplays request;
  for (const DisplayShape& shape : shapes) {
    auto* display = request.add_displays();
    for (int i = 0; i < shape.modes; ++i) {
      auto* mode = display->add_modes();
      // The size and the rate are set even when they are 0, so these rows test present zeros; an
      // absent size has its own check after the table.
      mode->mutable_size()->set_width(shape.width);
      mode->mutable_size()->set_height(shape.height);
      mode->set_refresh_rate(shape.hz);
    }
    // Left unset without an id, because the check tells keyed from positional requests by the
    // presence of the field, not by its value.
    if (shape.id) display->set_virtual_monitor_id(*shape.id);
  }
  return request;
}

TEST(DisplayRequestsTest, CreateDisplaysChecks) {
  struct Case {
    const char* name;
    std::vector<DisplayShape> displays;
    size_t max;
    const char* error;  // null: accepted
    bool keyedById;
    bool refusedForIds = false;
  };
  const Case cases[] = {
      {"one display by position", {{}}, 8, nullptr, false},
      {"keyed by id", {{.id = 5}, {.id = 6}}, 8, nullptr, true},
      {"no displays", {}, 8, nullptr, false},
      {"eight allowed", std::vector<DisplayShape>(8), 8, nullptr, false},
      {"nine refused", std::vector<DisplayShape>(9), 8, "Too many displays requested: 9", false},
      {"none without the driver", {{}}, 0, "Too many displays requested: 1", false},
      {"1024 modes", {{.modes = 1024}}, 8, nullptr, false},
      {"1025 modes", {{.modes = 1025}}, 8, "Bad number of display modes: 1025", false},
      {"no modes", {{.modes = 0}}, 8, "Bad number of display modes: 0", false},
      {"16384 square", {{.width = 16384, .height = 16384}}, 8, nullptr, false},
      {"16385 wide", {{.width = 16385, .height = 1}}, 8, "Bad mode size: 16385x1", false},
      {"zero wide", {{.width = 0, .height = 600}}, 8, "Bad mode size: 0x600", false},
      {"16385 high", {{.width = 800, .height = 16385}}, 8, "Bad mode size: 800x16385", false},
      {"negative high", {{.width = 800, .height = -1}}, 8, "Bad mode size: 800x-1", false},
      {"most negative wide",
       {{.width = INT32_MIN, .height = 600}},
       8,
       "Bad mode size: -2147483648x600",
       false},
      {"one square", {{.width = 1, .height = 1}}, 8, nullptr, false},
      // The driver's rates: 0 is unset (60 Hz), 1 to 500 are published.
      {"unset rate", {{.hz = 0}}, 8, nullptr, false},
      {"500 Hz", {{.hz = 500}}, 8, nullptr, false},
      {"501 Hz", {{.hz = 501}}, 8, "Bad mode refresh rate: 501", false},
      {"largest rate", {{.hz = UINT32_MAX}}, 8, "Bad mode refresh rate: 4294967295", false},
      {"a bad rate before a later bad count",
       {{.hz = 1000}, {.modes = 0}},
       8,
       "Bad mode refresh rate: 1000",
       false},
      {"mixed ids",
       {{.id = 5}, {}},
       8,
       "Mixed populated/absent virtualMonitorId in CreateDisplays request — rejecting",
       false,
       true},
      {"duplicate ids",
       {{.id = 5}, {.id = 5}},
       8,
       "Duplicate virtualMonitorId 5 in CreateDisplays — rejecting",
       false,
       true},
      {"reserved id",
       {{.id = 4294967295u}},
       8,
       "virtualMonitorId UINT32_MAX is invalid (would wrap to MONITOR_UID_INVALID at the Windows "
       "driver boundary) — rejecting CreateDisplays",
       false,
       true},
      {"duplicate before a reserved id",
       {{.id = 5}, {.id = 5}, {.id = 4294967295u}},
       8,
       "Duplicate virtualMonitorId 5 in CreateDisplays — rejecting",
       false,
       true},
      // The checks run in order: the count before the modes, then display by display its mode
      // count before its sizes.
      {"first failure wins",
       {{.modes = 0}, {.modes = 0}},
       1,
       "Too many displays requested: 2",
       false},
      {"a bad size before a later bad count",
       {{.width = 0, .height = 600}, {.modes = 0}},
       8,
       "Bad mode size: 0x600",
       false},
      {"a bad count before a later bad size",
       {{.modes = 0}, {.width = 0, .height = 600}},
       8,
       "Bad number of display modes: 0",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateDisplaysCheck check = CheckCreateDisplays(Request(c.displays), c.max);
    EXPECT_EQ(check.accepted, c.error == nullptr);
    // An accepted request must leave the error text empty. The conditional also keeps a null
    // pointer out of the string comparison.
    EXPECT_EQ(check.error, c.error ? c.error : "");
    EXPECT_EQ(check.keyedById, c.keyedById);
    EXPECT_EQ(check.refusedForIds, c.refusedForIds);
  }

  // A mode without a size is a zero size.
  CreateDisplays sizeless;
  // Reading an unset size gives the default message, so both sides are 0. Subtracting 1 as
  // unsigned turns 0 into 4294967295, whose high bits fail the range mask just as those of a
  // negative side do.
  sizeless.add_displays()->add_modes()->set_refresh_rate(60);
  EXPECT_EQ(CheckCreateDisplays(sizeless, 8).error, "Bad mode size: 0x0");
}

TEST(DisplayRequestsTest, LayoutEntryMatching) {
  rtcproto::SetDisplayMesg request;
  // With no entries there is nothing to fall back to, so callers have to handle null.
  EXPECT_EQ(MatchDisplayEntry(request, "0", 0), nullptr);
  request.add_displays()->set_id("1");
  request.add_displays()->set_id("vd.7");
  // Position 0 would give the first entry, so this shows that the id is tried before the position.
  EXPECT_EQ(MatchDisplayEntry(request, "vd.7", 0), &request.displays(1));  // by id
  EXPECT_EQ(MatchDisplayEntry(request, "9", 1), &request.displays(1));     // by position
  // Position 5 is past the two entries and must not be used as an index.
  EXPECT_EQ(MatchDisplayEntry(request, "9", 5), &request.displays(0));     // the first
  EXPECT_EQ(request.displays(0).refresh_rate(), 60);  // an entry without a rate is 60 Hz
}

TEST(DisplayRequestsTest, FrameRateLimits) {
  // An argument given as {} leaves its field absent, which is different from a present 0.
  auto capture = [](std::optional<float> fps, std::optional<float> legacy) {
    rtcproto::SetDesktopCaptureDisplayMesg m;
    if (fps) m.set_max_fps(*fps);
    if (legacy) m.set_max_fps_legacy(*legacy);
    return m;
  };
  EXPECT_EQ(EncoderFpsLimit(capture({}, {})), std::nullopt);
  EXPECT_EQ(EncoderFpsLimit(capture(1000, {})), 500);
  EXPECT_EQ(EncoderFpsLimit(capture(0.5f, {})), 1);
  // Rounding up keeps the limit from falling below the requested rate: 29.2 gives 30, not 29.
  EXPECT_EQ(EncoderFpsLimit(capture(29.2f, {})), 30);
  EXPECT_EQ(EncoderFpsLimit(capture({}, 90)), 60);
  EXPECT_EQ(EncoderFpsLimit(capture(120, 24)), 24);  // the legacy field wins
  // 1e30 does not fit an int, so the value has to be clamped before it is converted.
  EXPECT_EQ(EncoderFpsLimit(capture(1e30f, {})), 500);
  EXPECT_EQ(EncoderFpsLimit(capture(std::nanf(""), {})), std::nullopt);

  // The same 120 and 24 give 24 for the encoder above: the two readers apply the fields in
  // opposite order.
  EXPECT_EQ(CapturePacingFps(capture(120, 24), 144.0), 120.0);  // the newer field wins
  EXPECT_EQ(CapturePacingFps(capture({}, 90), 144.0), 60.0);
  // A present 0 is raised to the lower bound, not treated as absent. The comparison is exact, so
  // the bound must be the double 0.01 and not a widened float.
  EXPECT_EQ(CapturePacingFps(capture(0, {}), 144.0), 0.01);
  // The upper bound for the newer field is the caller's configured maximum, here 144, not a
  // constant.
  EXPECT_EQ(CapturePacingFps(capture(240, {}), 144.0), 144.0);
  EXPECT_EQ(CapturePacingFps(capture({}, std::nanf("")), 144.0), std::nullopt);
}

}  // namespace
}  // namespace zarn
