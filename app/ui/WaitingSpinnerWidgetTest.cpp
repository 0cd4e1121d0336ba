/*
 * Checks the spinner's size, pace, place, parent handling and trail colours with steps made by
 * hand instead of timer ticks. Rotate moves the active line, and the tests then read the state
 * through the public getters. Expected numbers follow from the widget's default of 20 lines, each
 * 10 long.
 */
#include "WaitingSpinnerWidget.h"

#include <gtest/gtest.h>

#include <QMetaObject>

namespace {

// rotate is a private slot, so it is called by name; on the same thread the call runs at once.
void Rotate(WaitingSpinnerWidget& spinner, int steps) {
  for (int i = 0; i < steps; ++i) QMetaObject::invokeMethod(&spinner, "rotate");
}

TEST(WaitingSpinnerWidgetTest, SizeAndPaceFollowRadiusAndLineCount) {
  WaitingSpinnerWidget spinner(nullptr, true, false);
  EXPECT_EQ(spinner.size(), QSize(40, 40));
  EXPECT_EQ(spinner.interval(), 31);
  EXPECT_TRUE(spinner.isHidden());
  spinner.setInnerRadius(2);
  spinner.setNumberOfLines(15);
  EXPECT_EQ(spinner.size(), QSize(24, 24));
  // 15 * 1.5708 is 23.56 steps a second, so 42.4 ms, cut to 42.
  EXPECT_EQ(spinner.interval(), 42);
}

TEST(WaitingSpinnerWidgetTest, StartKeepsThePositionStopResetsItAndTheParentFollows) {
  QWidget parent;
  parent.resize(200, 100);
  auto* spinner = new WaitingSpinnerWidget(&parent, true, true);
  spinner->start();
  EXPECT_TRUE(spinner->isSpinning());
  EXPECT_FALSE(parent.isEnabled());
  // 200 / 2 - 40 / 2 is 80, and 100 / 2 - 40 / 2 is 30.
  EXPECT_EQ(spinner->pos(), QPoint(80, 30));
  Rotate(*spinner, 23);
  EXPECT_EQ(spinner->activeLine(), 3);
  spinner->start();
  EXPECT_EQ(spinner->activeLine(), 3);
  spinner->stop();
  EXPECT_EQ(spinner->activeLine(), 0);
  EXPECT_FALSE(spinner->isSpinning());
  EXPECT_TRUE(spinner->isHidden());
  EXPECT_TRUE(parent.isEnabled());

  // A parent that grew puts the spinner back in its middle at the next paint.
  spinner->start();
  parent.resize(300, 300);
  // grab renders the widget right away, so its paintEvent runs without an event loop.
  spinner->grab();
  EXPECT_EQ(spinner->pos(), QPoint(130, 130));
}

TEST(WaitingSpinnerWidgetTest, TheTrailFadesOverSixteenLinesThenStaysFaint) {
  WaitingSpinnerWidget spinner(nullptr, false, false);
  Rotate(spinner, 5);
  EXPECT_DOUBLE_EQ(spinner.lineColor(5).alphaF(), 1.0);
  // Line 4 is one step behind: 1 - (1 - 0.0314) / 17.
  EXPECT_NEAR(spinner.lineColor(4).alphaF(), 1.0 - (1.0 - 0.0314159) / 17, 1.0 / 255);
  // Sixteen behind (line 9, wrapped) is the last fading one; seventeen behind is the floor.
  EXPECT_NEAR(spinner.lineColor(9).alphaF(), 1.0 - 16 * (1.0 - 0.0314159) / 17, 1.0 / 255);
  for (int line : {6, 7, 8}) EXPECT_NEAR(spinner.lineColor(line).alphaF(), 0.0314, 1.0 / 255);
  EXPECT_EQ(spinner.lineColor(6).rgb(), QColor(Qt::black).rgb());
}

}  // namespace
