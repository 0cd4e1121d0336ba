/*
 * Checks the overlay's window flags, styles, geometry, picture conversion and name fading against
 * a simulated Win32 root. The auto-hide countdown runs on a manual clock and runner, so it
 * advances only through AdvanceMs. The fade itself is a Qt animation outside that clock, and the
 * tests step it with setCurrentTime. PaddedPicture supplies pointer images with known pixels, and
 * LogicalFromPhysical is tested on its own with made-up screen lists.
 */
#include "PointerOverlayQt.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPropertyAnimation>
#include <cmath>
#include <cstring>

#include "testing/WindowStyles.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/graphics/BitmapStorage.h"

namespace {

using zarn::MousePointerCapturerInterface;

// Members are built in order and destroyed in reverse: the overlay takes the runner and the runner
// the clock, so overlay_ has to stay last.
class PointerOverlayQtTest : public ::testing::Test {
 protected:
  PointerOverlayQtTest() { win32::sim::AcceptForeignWindows(true); }

  win32::sim::ScopedSimRoot root_;
  zarn::test::ManualClock clock_;
  zarn::test::ManualRunner runner_{clock_};
  PointerOverlayQt overlay_{&runner_};
};

// A pointer picture of `width` x `height` whose rows are padded to 16 pixels; pixel (x, y) is
// blue x * 40, green y * 40, red 255 (premultiplied, opaque), bytes blue, green, red, alpha.
MousePointerCapturerInterface::PointerImage PaddedPicture(int width, int height, float scale,
                                                          int hotX, int hotY) {
  zarn::CPUMemoryBitmapStorageFactory factory;
  auto storage = factory.Create(zarn::PixelFormat::RGBA, {width, height}, {16, 1});
  const auto* plane = storage->GetARGB8Access();
  // Sixteen pixels of 4 bytes make 64 bytes, while a row of 7 pixels fills only 28. Without this
  // padding, a reader that ignored the stride would go unnoticed.
  EXPECT_GE(plane->Stride(), 64);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = plane->Data() + y * plane->Stride();
    for (int x = 0; x < width; ++x) {
      // The products fit a byte up to index 6 (240). Wider pictures wrap, as x = 9 gives 360 and
      // is stored as 104, so colour checks need at most 7 pixels a side.
      const uint8_t pixel[4] = {static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 40), 255,
                                255};
      std::memcpy(row + x * 4, pixel, 4);
    }
  }
  MousePointerCapturerInterface::PointerImage image;
  image.hotspotX = hotX;
  image.hotspotY = hotY;
  image.image = zarn::BitmapBuffer(storage);
  image.scale = scale;
  return image;
}

TEST_F(PointerOverlayQtTest, IsAFramelessClickThroughWindowWithTheDefaultPointer) {
  EXPECT_STREQ(overlay_.metaObject()->className(), "PointerOverlayQt");
  EXPECT_EQ(overlay_.objectName(), "PointerOverlayQt");
  // The interface is the second base class, so its address differs from the object's and the
  // expected pointer needs the cast.
  EXPECT_EQ(overlay_.qt_metacast("zarn::PointerOverlay"),
            static_cast<zarn::PointerOverlay*>(&overlay_));
  EXPECT_EQ(overlay_.qt_metacast("PointerOverlayQt"), &overlay_);
  const Qt::WindowFlags flags = overlay_.windowFlags();
  for (Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                              Qt::WindowTransparentForInput, Qt::WindowDoesNotAcceptFocus})
    EXPECT_TRUE(flags & flag) << flag;
  EXPECT_TRUE(overlay_.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(overlay_.isHidden());
  EXPECT_TRUE(overlay_.NameLabel()->isHidden());
  EXPECT_EQ(overlay_.NameLabel()->textFormat(), Qt::PlainText);
  // Both pictures at twice the label's size for 200 % screens.
  for (QLabel* label : {overlay_.PointerIconLabel(), overlay_.PointerOutlineIconLabel()}) {
    const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
    EXPECT_EQ(pixmap.size(), QSize(48, 48)) << label->objectName().toStdString();
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
  }
  // Icon plus the (hidden) name label's design size.
  EXPECT_EQ(overlay_.size(), QSize(24 + 181, 24 + 16));
}

TEST_F(PointerOverlayQtTest, ColourComponentsBecomeBytesOfTheBorder) {
  struct Case {
    zarn::RgbaColor color;
    const char* rgba;
  };
  // A half gives 127 and .75 gives 191, both cut down, yet .999999 must reach 255 where plain
  // truncation of its product with 255 would give 254.
  const Case cases[] = {
      {{1, .5, 0, 1}, "rgba(255,127,0,255)"},
      {{0, 0, 1, .5}, "rgba(0,0,255,127)"},
      {{.25, .75, .999999, 0}, "rgba(63,191,255,0)"},
  };
  for (const Case& c : cases) {
    overlay_.SetColor(c.color);
    EXPECT_EQ(overlay_.centralWidget()->styleSheet().toStdString(),
              std::string("            border: 2px solid ") + c.rgba +
                  ";            border-radius: 0px;");
  }
}

TEST_F(PointerOverlayQtTest, TheNameHangsBelowTheTipAndAnEmptyNameHidesIt) {
  overlay_.SetName("Ann");
  EXPECT_FALSE(overlay_.NameLabel()->isHidden());
  EXPECT_EQ(overlay_.NameLabel()->text(), " Ann");
  // The offset is the size of the default 24 x 24 icon, whose lower right corner is where Relayout
  // puts the name.
  EXPECT_EQ(overlay_.NameLabel()->pos(), QPoint(24, 24));
  EXPECT_EQ(overlay_.size(), QSize(24, 24) + overlay_.NameLabel()->size());
  overlay_.SetName("");
  EXPECT_TRUE(overlay_.NameLabel()->isHidden());
  overlay_.SetName("Bo");
  EXPECT_EQ(overlay_.NameLabel()->text(), " Bo");
}

TEST_F(PointerOverlayQtTest, MovingAHiddenOverlayPlacesItWithoutShowingIt) {
  overlay_.MoveTo({300.7, 200.2});
  EXPECT_TRUE(overlay_.isHidden());
  // Fractions are cut, not rounded: 300.7 becomes 300. The hot spot is still (0, 0), and the
  // expected point presumes a screen ratio of 1.
  EXPECT_EQ(overlay_.pos(), QPoint(300, 200));
  // Values no window can take leave it where it is.
  overlay_.MoveTo({std::nan(""), 1e300});
  // NaN fails the finite check and 1e300 the range check, so the conversion reports no position
  // and the move is skipped.
  EXPECT_EQ(overlay_.pos(), QPoint(300, 200));
}

TEST_F(PointerOverlayQtTest, ShownItHasNoTaskbarButtonAndStaysOnTop) {
  overlay_.Show(true);
  EXPECT_TRUE(overlay_.isVisible());
  EXPECT_TRUE(zarn::test::IsToolTopmost(&overlay_));
  // Read after Show, which raises the window itself; the move of a visible overlay must then add
  // exactly one call.
  const int raised = zarn::test::StylesOf(&overlay_)->topmostCalls;
  overlay_.MoveTo({10, 10});
  EXPECT_EQ(zarn::test::StylesOf(&overlay_)->topmostCalls, raised + 1);
  overlay_.Show(false);
  EXPECT_TRUE(overlay_.isHidden());
}

// Physical pixels to Qt's: the pointer's tip lands on the same physical point whatever the
// screen's scale.
TEST(PointerOverlayPlacement, PhysicalPointsMapThroughTheScreenUnderThem) {
  const std::vector<ScreenScale> scale1 = {{QRect(0, 0, 1920, 1080), 1.0},
                                           {QRect(1920, 0, 1280, 1024), 1.0}};
  // The first screen covers physical x 0 to 1919 but only 0 to 959 in Qt's units, while the second
  // starts at 1920 in both, so Qt's coordinates have a gap between them.
  const std::vector<ScreenScale> scale2 = {{QRect(0, 0, 960, 540), 2.0},
                                           {QRect(1920, 0, 1280, 1024), 1.0}};
  struct Case {
    const std::vector<ScreenScale>* screens;
    double x, y;
    QPoint logical;
  };
  // At ratio 2, (1919, 1079) halves to (959.5, 539.5) and is cut to (959, 539). The point (-50,
  // -50) lies on no screen and is halved by the first screen's ratio.
  const Case cases[] = {
      {&scale1, 100, 50, {100, 50}},   {&scale2, 100, 50, {50, 25}},
      {&scale2, 1919, 1079, {959, 539}}, {&scale2, 2000, 10, {2000, 10}},
      {&scale1, 2000.9, 10.5, {2000, 10}}, {&scale2, -50, -50, {-25, -25}},
  };
  for (const Case& c : cases) {
    const QPoint logical = LogicalFromPhysical(c.x, c.y, *c.screens);
    EXPECT_EQ(logical, c.logical) << c.x << "," << c.y;
    // Back to physical pixels through the screen's ratio: the same point (to the pixel).
    const ScreenScale& on = c.x < 1920 && c.x >= 0 ? (*c.screens)[0] : (*c.screens)[1];
    // Points on no screen are left out, because the choice above would pair them with the second
    // screen.
    if (c.x >= 0) {
      // Cutting loses less than one logical pixel, which is less than `ratio` physical ones: 959
      // maps back to 1918, one short of 1919.
      EXPECT_NEAR(on.geometry.left() + (logical.x() - on.geometry.left()) * on.ratio, c.x,
                  on.ratio);
    }
  }
}

TEST_F(PointerOverlayQtTest, APointerImageSizesTheWindowAndKeepsTheTipInPlace) {
  overlay_.MoveTo({500, 400});
  // 10 x 6 pixels at scale 2 with the tip at (4, 2): 5 x 3 logical pixels, tip at (2, 1).
  overlay_.SetPointerImage(PaddedPicture(10, 6, 2.0f, 4, 2));
  EXPECT_TRUE(overlay_.PointerOutlineIconLabel()->isHidden());
  EXPECT_EQ(overlay_.size(), QSize(5, 3));
  EXPECT_EQ(overlay_.PointerIconLabel()->size(), QSize(5, 3));
  EXPECT_EQ(overlay_.HotSpot(), QPoint(2, 1));
  EXPECT_EQ(overlay_.pos() + overlay_.HotSpot(), QPoint(500, 400));
  overlay_.MoveTo({600, 300});
  // The tip goes to the requested point, so the window lies at (600 - 2, 300 - 1).
  EXPECT_EQ(overlay_.pos(), QPoint(598, 299));
  // A new picture with another tip moves the window, not the tip.
  overlay_.SetPointerImage(PaddedPicture(7, 5, 1.0f, 6, 4));
  // The hot spot changes from (2, 1) to (6, 4), so the window itself has to move to (594, 296).
  EXPECT_EQ(overlay_.pos() + overlay_.HotSpot(), QPoint(600, 300));
  EXPECT_EQ(overlay_.size(), QSize(7, 5));
  // A picture without pixels changes nothing.
  overlay_.SetPointerImage({});
  EXPECT_EQ(overlay_.size(), QSize(7, 5));
}

TEST_F(PointerOverlayQtTest, APaddedPictureIsReadRowByRowInItsColours) {
  overlay_.SetPointerImage(PaddedPicture(7, 5, 1.0f, 0, 0));
  // Converted to plain ARGB32 for comparison; with alpha 255, premultiplied and plain colour
  // values are equal.
  const QImage shown = overlay_.PointerIconLabel()->pixmap(Qt::ReturnByValue).toImage().convertToFormat(
      QImage::Format_ARGB32);
  // Stops the test on a wrong size, before the loop reads pixels outside the image.
  ASSERT_EQ(shown.size(), QSize(7, 5));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      EXPECT_EQ(shown.pixel(x, y), qRgba(255, y * 40, x * 40, 255)) << x << "," << y;
}

TEST_F(PointerOverlayQtTest, TheNameFadesThreeSecondsAfterTheLastMove) {
  overlay_.autoHide = true;
  overlay_.SetName("Ann");
  overlay_.Show(true);
  QPropertyAnimation* fade = overlay_.FadeAnimation();
  // A partner that keeps moving keeps its label.
  for (int i = 0; i < 5; ++i) {
    // Five steps of 2 s outlast the 3 s delay several times over, so the pending task keeps
    // running early and has to wait again for the newer deadline.
    runner_.AdvanceMs(2000);
    overlay_.MoveTo({100.0 + i, 100});
    EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);
  }
  // The last move came at 10000 ms, which puts the deadline at 13000: at 12999 nothing may have
  // started, and one more millisecond starts the fade.
  runner_.AdvanceMs(2999);
  EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(overlay_.LabelOpacity(), 1.0);
  runner_.AdvanceMs(1);
  ASSERT_EQ(fade->state(), QAbstractAnimation::Running);
  // One second on the out curve.
  EXPECT_EQ(fade->duration(), 1000);
  EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::OutCurve);
  fade->setCurrentTime(250);
  const double curve = QEasingCurve(QEasingCurve::OutCurve).valueForProgress(0.25);
  // The opacity runs from 1 to 0, so a quarter of the way through time it is 1 minus the curve's
  // value at 0.25.
  EXPECT_NEAR(overlay_.LabelOpacity(), 1.0 - curve, 1e-9);
  fade->setCurrentTime(1000);
  EXPECT_EQ(overlay_.LabelOpacity(), 0.0);
  EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);
  // The pointer glyphs stay; a move brings the label back at once, also in mid-fade.
  EXPECT_TRUE(overlay_.isVisible());
  overlay_.MoveTo({5, 5});
  EXPECT_EQ(overlay_.LabelOpacity(), 1.0);
  // The move above restarted the countdown, so a full 3 s starts a second fade, which the next
  // move interrupts at 300 ms.
  runner_.AdvanceMs(3000);
  fade->setCurrentTime(300);
  overlay_.MoveTo({6, 6});
  EXPECT_EQ(fade->state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(overlay_.LabelOpacity(), 1.0);
}

TEST_F(PointerOverlayQtTest, WithoutAutoHideTheNameNeverFades) {
  overlay_.SetName("Ann");
  overlay_.Show(true);
  overlay_.MoveTo({5, 5});
  runner_.AdvanceMs(10000);
  EXPECT_EQ(overlay_.FadeAnimation()->state(), QAbstractAnimation::Stopped);
  // Beyond the fade not running, no timer task may have been queued at all.
  EXPECT_FALSE(runner_.HasPending());
}

}  // namespace
