#include "zarn/protocol/rtc/input/MousePointerCapturer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/CursorsSim.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/GdiSim.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/display/GuiPartsQt.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace zarn {
namespace {

using Picture = MousePointerCapturerInterface::PointerImage;

uint32_t PixelAt(const Picture& picture, int x, int y) {
  const auto* access = picture.image.GetStorage()->GetARGB8Access();
  return reinterpret_cast<const uint32_t*>(access->Data() + y * access->Stride())[x];
}

// A 4 x 1 colour cursor from `argb` with the AND mask `mask`.
win32::sim::CursorShape ColourCursor(std::vector<uint32_t> argb, std::vector<uint8_t> mask) {
  win32::sim::CursorShape shape;
  shape.width = static_cast<int>(argb.size());
  shape.height = 1;
  shape.hotX = 2;
  shape.hotY = 0;
  shape.argb = std::move(argb);
  shape.andMask = std::move(mask);
  return shape;
}

class MousePointerCapturerTest : public ::testing::Test {
 protected:
  MousePointerCapturerTest() {
    win32::sim::SetIdentity(win32::sim::LocalSystem(1));
    InstallGuiPartsQt();  // the badge's picture, from the widgets this program links
  }

  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& line : capture_->Lines())
      if (line.level == Logger::Error) out.push_back(line.message);
    return out;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::unique_ptr<MousePointerCapturerInterface> capturer_ = CreateMousePointerCapturer(log_);
};

TEST_F(MousePointerCapturerTest, ConvertsEachKindOfCursorByTheMaskRules) {
  // Monochrome 32 x 32 (a 32 x 64 mask): row 0 holds transparent, opaque black, white and a
  // screen-inverting pixel; inverting pixels are drawn opaque black.
  win32::sim::CursorShape mono;
  mono.width = mono.height = 32;
  mono.hotX = 5;
  mono.hotY = 7;
  mono.andMask.assign(32 * 32, 1);
  mono.xorMask.assign(32 * 32, 0);
  mono.andMask[1] = mono.andMask[2] = 0;
  mono.xorMask[2] = mono.xorMask[3] = 1;

  struct Case {
    const char* name;
    win32::sim::CursorShape shape;
    int width, height;
    std::vector<uint32_t> firstRow;
  };
  const std::vector<Case> cases = {
      {"monochrome", mono, 32, 32, {0, 0xFF000000, 0xFFFFFFFF, 0xFF000000}},
      // With alpha the mask is ignored and only premultiplication happens, rounding down:
      // 0x40 x 0x80 / 255 = 32.1 -> 0x20, 0x7F x 0x7F / 255 = 63.3 -> 0x3F.
      {"colour with alpha",
       ColourCursor({0x80FF4020, 0x7F7F7F7F, 0x01FFFFFF, 0x00FFFFFF}, {1, 1, 0, 1}),
       4,
       1,
       {0x80802010, 0x7F3F3F3F, 0x01010101, 0}},
      // Without alpha: opaque outside the mask, inside it black pixels vanish and others invert.
      {"colour without alpha",
       ColourCursor({0x00123456, 0x00000000, 0x00ABCDEF, 0x00000000}, {0, 0, 1, 1}),
       4,
       1,
       {0xFF123456, 0xFF000000, 0xFF000000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win32::sim::SetCursor(c.shape);
    Picture picture;
    ASSERT_TRUE(
        capturer_->GetPointerImage(MousePointerCapturerInterface::kCurrentCursor, &picture));
    EXPECT_EQ(picture.image.GetSize(), (Size{c.width, c.height}));
    EXPECT_EQ(picture.image.GetPixelFormat(), PixelFormat::RGBA);
    EXPECT_EQ(picture.image.GetStorage()->GetARGB8Access()->Stride(), int64_t{c.width} * 4);
    EXPECT_EQ(picture.hotspotX, c.shape.hotX);
    EXPECT_EQ(picture.hotspotY, c.shape.hotY);
    EXPECT_FLOAT_EQ(picture.scale, 1.0f);
    for (size_t x = 0; x < c.firstRow.size(); ++x)
      EXPECT_EQ(PixelAt(picture, static_cast<int>(x), 0), c.firstRow[x]) << "column " << x;
    // The bitmaps and the screen context are given back; the shown cursor is not destroyed.
    EXPECT_TRUE(win32::sim::GdiObjects().empty());
  }
  EXPECT_TRUE(Errors().empty());
}

// Every colour byte with every alpha, rounded down: row a holds alpha a, column x puts x in
// blue, 255 - x in green and x ^ 0x5A in red.
// Row a holds alpha a, column x the bytes x, 255 - x and x ^ 0x5A. The 255 x 255 cursor has a
// pixel count that is not a multiple of four, so its last pixels take the one-at-a-time path.
TEST_F(MousePointerCapturerTest, PremultipliesEveryByteWithEveryAlphaRoundingDown) {
  // Once with what this processor offers, once on the SSE2 path alone.
  for (const bool sse2Only : {false, true})
    for (const uint32_t side : {256u, 255u}) {
      std::optional<ScopedCpuFeatureOverride> features;
      if (sse2Only) features.emplace(kCpuSse | kCpuSse2);
      win32::sim::CursorShape shape;
      shape.width = shape.height = int(side);
      for (uint32_t a = 0; a < side; ++a)
        for (uint32_t x = 0; x < side; ++x)
          shape.argb.push_back(a << 24 | (x ^ 0x5A) << 16 | (255 - x) << 8 | x);
      win32::sim::SetCursor(shape);
      Picture picture;
      ASSERT_TRUE(
          capturer_->GetPointerImage(MousePointerCapturerInterface::kCurrentCursor, &picture));
      size_t wrong = 0;
      for (uint32_t a = 0; a < side; ++a)
        for (uint32_t x = 0; x < side; ++x) {
          const uint32_t expected =
              a << 24 | ((x ^ 0x5A) * a / 255) << 16 | ((255 - x) * a / 255) << 8 | (x * a / 255);
          wrong += PixelAt(picture, int(x), int(a)) != expected;
        }
      EXPECT_EQ(wrong, 0u) << side << (sse2Only ? " sse2" : "");
    }
}

// The capturer refills a picture its receivers let go of, never one still held: each capture
// shows the cursor of its moment, whatever was captured before.
TEST_F(MousePointerCapturerTest, APictureStillHeldIsNeverOverwritten) {
  constexpr int kCurrent = MousePointerCapturerInterface::kCurrentCursor;
  const std::vector<uint8_t> clear(4, 0);
  win32::sim::SetCursor(ColourCursor({0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFFFFFF}, clear));
  Picture held;
  ASSERT_TRUE(capturer_->GetPointerImage(kCurrent, &held));
  for (const uint32_t base : {0xFF000010u, 0xFF000020u, 0xFF000030u}) {
    win32::sim::SetCursor(ColourCursor({base, base + 1, base + 2, base + 3}, clear));
    Picture next;  // let go at the end of each round
    ASSERT_TRUE(capturer_->GetPointerImage(kCurrent, &next));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelAt(next, x, 0), base + uint32_t(x)) << base;
  }
  EXPECT_EQ(PixelAt(held, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(PixelAt(held, 1, 0), 0xFF00FF00u);
  EXPECT_EQ(PixelAt(held, 2, 0), 0xFFFF0000u);
  EXPECT_EQ(PixelAt(held, 3, 0), 0xFFFFFFFFu);
}

TEST_F(MousePointerCapturerTest, ScaleFollowsTheCursorSizeButNeverShrinks) {
  win32::sim::SetCursor(ColourCursor({0xFF000000}, {}));
  for (const auto& [size, scale] : std::vector<std::pair<int, float>>{{48, 1.5f}, {16, 1.0f}}) {
    win32::sim::SetCursorSize(size);
    Picture picture;
    ASSERT_TRUE(
        capturer_->GetPointerImage(MousePointerCapturerInterface::kCurrentCursor, &picture));
    EXPECT_FLOAT_EQ(picture.scale, scale) << size;
  }
}

TEST_F(MousePointerCapturerTest, HiddenCursorIsStillConvertedAndReportedInvisible) {
  auto shape = ColourCursor({0xFF102030}, {});
  shape.showing = false;
  shape.position = {300, -20};
  win32::sim::SetCursor(shape);
  Picture picture;
  EXPECT_TRUE(capturer_->GetPointerImage(MousePointerCapturerInterface::kCurrentCursor, &picture));
  const auto position = capturer_->GetPosition();
  ASSERT_TRUE(position);
  EXPECT_EQ(position->x, 300.0);
  EXPECT_EQ(position->y, -20.0);
  EXPECT_FALSE(position->visible);
}

TEST_F(MousePointerCapturerTest, SecureDesktopGivesNoPictureSilentlyAndThePositionQueryLogs) {
  win32::sim::SetCursor(ColourCursor({0xFF000000}, {}));
  win32::sim::SetInputDesktop(1, "Winlogon");
  Picture picture;
  EXPECT_FALSE(capturer_->GetPointerImage(MousePointerCapturerInterface::kCurrentCursor, &picture));
  EXPECT_TRUE(picture.image.IsEmpty());
  EXPECT_TRUE(Errors().empty());
  EXPECT_FALSE(capturer_->GetPosition());
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Could not GetCursorInfo: 5"}));
}

TEST_F(MousePointerCapturerTest, EachFailingCallLogsItsLineAndLeavesNothingOpen) {
  win32::sim::SetCursor(ColourCursor({0xFF000000}, {}));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"GetCursorInfo", "GetCursorInfo failed: 6"},
      {"GetIconInfo", "GetIconInfo failed: 6"},
      {"GetDC", "Could not get dc: 6"},
      {"GetObjectW", "Unable to get bitmap info: 6"},
      {"GetDIBits", "Unable to get bitmap bits: 6"},
  };
  for (const auto& [api, line] : cases) {
    SCOPED_TRACE(api);
    capture_->Clear();
    win32::sim::FailNext(api, win32::ERROR_INVALID_HANDLE);
    Picture picture;
    EXPECT_FALSE(
        capturer_->GetPointerImage(MousePointerCapturerInterface::kCurrentCursor, &picture));
    EXPECT_EQ(Errors(), (std::vector<std::string>{line}));
    EXPECT_TRUE(win32::sim::GdiObjects().empty());
    win32::sim::ClearFaults();
  }
  Picture picture;
  EXPECT_FALSE(capturer_->GetPointerImage(3, &picture));
  EXPECT_FALSE(capturer_->GetPointerImage(-1, &picture));
}

TEST_F(MousePointerCapturerTest, ArrowIsTheStandardCursorAndItsHandleIsNotKept) {
  Picture picture;
  ASSERT_TRUE(capturer_->GetPointerImage(MousePointerCapturerInterface::kArrow, &picture));
  EXPECT_EQ(picture.image.GetSize(), (Size{32, 32}));
  EXPECT_EQ(PixelAt(picture, 0, 0), 0xFF000000u);    // outline
  EXPECT_EQ(PixelAt(picture, 1, 5), 0xFFFFFFFFu);    // inside
  EXPECT_EQ(PixelAt(picture, 20, 31), 0u);           // right of the drawn part
  EXPECT_EQ(PixelAt(picture, 19, 31), 0xFF000000u);  // its last column and row
  EXPECT_EQ(win32::sim::Calls("DestroyCursor").size(), 1u);
  EXPECT_TRUE(win32::sim::GdiObjects().empty());
}

TEST_F(MousePointerCapturerTest, NotAllowedPointerPutsTheBadgeAtTheArrowsLowerRightOnce) {
  Picture picture;
  ASSERT_TRUE(capturer_->GetPointerImage(MousePointerCapturerInterface::kNotAllowed, &picture));
  // The arrow's drawn part is 20 x 32, so the badge is 20 x 20 at (20, 32).
  EXPECT_EQ(picture.image.GetSize(), (Size{40, 52}));
  EXPECT_EQ(picture.hotspotX, 0);
  EXPECT_EQ(picture.hotspotY, 0);
  EXPECT_FLOAT_EQ(picture.scale, 1.0f);
  EXPECT_EQ(PixelAt(picture, 0, 0), 0xFF000000u);
  EXPECT_EQ(PixelAt(picture, 19, 31), 0xFF000000u);
  EXPECT_EQ(PixelAt(picture, 30, 10), 0u);  // above the badge
  EXPECT_EQ(PixelAt(picture, 5, 45), 0u);   // below the arrow
  EXPECT_EQ(PixelAt(picture, 20, 32), 0u);  // the badge's transparent corner
  // The ring's top at the badge's middle column is red, in Qt's R, G, B, A byte order.
  const uint32_t ring = PixelAt(picture, 30, 33);
  EXPECT_GT(ring >> 24, 0x80u);           // alpha
  EXPECT_GT(ring & 0xFF, 0x80u);          // red first
  EXPECT_LT((ring >> 8) & 0xFF, 0x30u);   // green
  EXPECT_LT((ring >> 16) & 0xFF, 0x30u);  // blue

  // Built once: a later request shares the cached picture's pixels.
  const size_t loads = win32::sim::Calls("LoadCursorW").size();
  Picture again;
  ASSERT_TRUE(capturer_->GetPointerImage(MousePointerCapturerInterface::kNotAllowed, &again));
  EXPECT_EQ(again.image.GetStorage(), picture.image.GetStorage());
  EXPECT_EQ(win32::sim::Calls("LoadCursorW").size(), loads);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(MousePointerCapturerTest, FailedNotAllowedBuildIsRetriedOnTheNextRequest) {
  win32::sim::FailNext("LoadCursorW", win32::ERROR_INVALID_HANDLE);
  Picture picture;
  EXPECT_FALSE(capturer_->GetPointerImage(MousePointerCapturerInterface::kNotAllowed, &picture));
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Could not get arrow: 6"}));
  EXPECT_TRUE(capturer_->GetPointerImage(MousePointerCapturerInterface::kNotAllowed, &picture));
  EXPECT_EQ(picture.image.GetSize(), (Size{40, 52}));
}

}  // namespace
}  // namespace zarn
