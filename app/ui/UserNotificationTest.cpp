/*
 * Drives real toasts through their public calls, their child buttons and the meta-object, and
 * checks geometry, window flags, closing flags and the close button's picture. No test waits for a
 * clock: FinishSlideIn jumps the animation to its end, and the close timer's timeout is raised by
 * hand. The usual order is to set up the form, timeout and sound, connect a Closes counter, call
 * Show, and then close the toast in one way and read the flags. Sizes and places are checked
 * against the primary screen's work area.
 */
#include "UserNotification.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPushButton>
#include <QScreen>
#include <QSound>
#include <QTest>

#include "Avatar.h"

namespace {

// The slide-in runs on the animation clock: tests jump to its end.
void FinishSlideIn(UserNotification& toast) {
  // The groups are children of the toast and are listed in the order they were added, so the last
  // one belongs to the latest Show.
  const auto groups = toast.findChildren<QParallelAnimationGroup*>();
  // A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_FALSE(groups.isEmpty());
  groups.last()->setCurrentTime(groups.last()->totalDuration());
}

// Counts onClosed. The lambda holds this object's address, so a copy would not count along, and
// the toast must not emit once the counter is gone.
struct Closes {
  int count = 0;
  explicit Closes(UserNotification& toast) {
    QObject::connect(&toast, &UserNotification::onClosed, [this] { ++count; });
  }
};

TEST(UserNotificationTest, SlidesInAtTheBottomRightFullOrCompact) {
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  for (bool threeButtons : {true, false}) {
    UserNotification toast;
    toast.Form().thirdButton->setVisible(threeButtons);
    toast.SetThreeButtonLayout(threeButtons);
    toast.Show();
    const auto groups = toast.findChildren<QParallelAnimationGroup*>();
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0]->totalDuration(), UserNotification::kSlideInMs);
    // Before the animation clock moves the toast has no width yet.
    EXPECT_EQ(toast.size().width(), 0);
    FinishSlideIn(toast);
    const QSize size = threeButtons ? QSize(391, 162) : QSize(391, 115);
    EXPECT_EQ(toast.size(), size);
    // QRect::right() and bottom() name the last pixel inside. On a 1920x1080 work area at the
    // origin the full toast lands at (1919 - 391, 1079 - 162), which is (1528, 917).
    EXPECT_EQ(toast.pos(), QPoint(work.right() - 391, work.bottom() - size.height()));
    EXPECT_TRUE(toast.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(toast.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(toast.testAttribute(Qt::WA_ShowWithoutActivating));
    const Ui_UserNotification& form = toast.Form();
    if (threeButtons) {
      // Three buttons of 120 with gaps of 5: 10 + 120 + 5 is 135, and 135 + 120 + 5 is 260.
      EXPECT_EQ(form.actionButton->geometry(), QRect(10, 120, 120, 31));
      EXPECT_EQ(form.thirdButton->geometry(), QRect(135, 120, 120, 31));
      EXPECT_EQ(form.cancelButton->geometry(), QRect(260, 120, 120, 31));
    } else {
      // Two buttons of 181 with a gap of 9. The row starts at y 120, so a toast 115 high ends
      // above it.
      EXPECT_EQ(form.actionButton->geometry(), QRect(10, 120, 181, 31));
      EXPECT_EQ(form.cancelButton->geometry(), QRect(200, 120, 181, 31));
    }
    // No key press answers: the buttons take no focus and none is the default.
    for (QPushButton* button : {form.actionButton, form.thirdButton, form.cancelButton}) {
      EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
      EXPECT_FALSE(button->isDefault());
      EXPECT_FALSE(button->autoDefault());
    }
    EXPECT_EQ(toast.GetAvatar()->geometry(), QRect(10, 10, 101, 91));
  }
}

TEST(UserNotificationTest, EachWayOfClosingSetsItsOwnFlag) {
  struct Case {
    const char* button;  // null: the close timer
    bool timedOut;
    bool dismissed;
    bool third;
  };
  const Case cases[] = {
      {"actionButton", false, false, false}, {"thirdButton", false, false, true},
      {"cancelButton", false, true, false},  {"closeButton", false, true, false},
      {nullptr, true, false, false},
  };
  for (const Case& c : cases) {
    const std::string what = c.button ? c.button : "timer";
    UserNotification toast;
    toast.Form().thirdButton->show();
    toast.SetThreeButtonLayout(true);
    toast.SetCloseTimeout(30000);
    toast.SetSound(":/res/call1.wav");
    Closes closes(toast);
    toast.Show();
    FinishSlideIn(toast);
    EXPECT_EQ(toast.CloseTimer().interval(), 30000) << what;
    EXPECT_TRUE(toast.CloseTimer().isActive()) << what;
    // QTimer::timeout is a private signal, so it is invoked by name.
    if (c.button)
      QTest::mouseClick(toast.findChild<QPushButton*>(c.button), Qt::LeftButton);
    else
      QMetaObject::invokeMethod(&toast.CloseTimer(), "timeout");
    EXPECT_FALSE(toast.isVisible()) << what;
    EXPECT_EQ(closes.count, 1) << what;
    EXPECT_EQ(toast.TimedOut(), c.timedOut) << what;
    EXPECT_EQ(toast.Dismissed(), c.dismissed) << what;
    EXPECT_EQ(toast.ThirdButtonClicked(), c.third) << what;
    // The ring ends with the toast.
    ASSERT_NE(toast.Sound(), nullptr);
    EXPECT_EQ(toast.Sound()->loops(), UserNotification::kSoundLoops);
    EXPECT_TRUE(toast.Sound()->isFinished()) << what;

    // A later timeout on the hidden toast only marks it.
    QMetaObject::invokeMethod(&toast.CloseTimer(), "timeout");
    EXPECT_EQ(closes.count, 1) << what;
  }
}

TEST(UserNotificationTest, DismissAndShowAgain) {
  UserNotification toast;
  Closes closes(toast);
  // Dismissed before it was shown: the flag is set, but nothing was on screen to close, so
  // onClosed stays silent.
  toast.Dismiss();
  EXPECT_TRUE(toast.Dismissed());
  EXPECT_EQ(closes.count, 0);

  // Showing clears the flags; a second show while on screen closes silently and slides in anew.
  toast.Show();
  EXPECT_FALSE(toast.Dismissed());
  EXPECT_FALSE(toast.CloseTimer().isActive());  // no timeout set: stays up
  toast.Show();
  EXPECT_EQ(closes.count, 0);
  // The first Show's group is still a child beside the new one.
  EXPECT_EQ(toast.findChildren<QParallelAnimationGroup*>().size(), 2);
  EXPECT_TRUE(toast.isVisible());
  toast.Dismiss();
  EXPECT_EQ(closes.count, 1);
  EXPECT_FALSE(toast.isVisible());

  toast.SetSound(":/res/call1.wav");
  ASSERT_NE(toast.Sound(), nullptr);
  toast.SetSound(QString());
  EXPECT_EQ(toast.Sound(), nullptr);
}

TEST(UserNotificationTest, TheCloseButtonLightsUpUnderThePointer) {
  UserNotification toast;
  QPushButton* close = toast.Form().closeButton;
  // QIcon has no comparison, so both sides are drawn at 10x10 and compared by pixels.
  auto picture = [](const QIcon& icon) { return icon.pixmap(10, 10).toImage(); };
  const QImage plain = picture(QIcon(":/res/closex.png"));
  const QImage hover = picture(QIcon(":/res/closex-hover.png"));
  // Missing resources would give equal null images, and the checks below would then prove nothing.
  ASSERT_FALSE(plain.isNull());
  ASSERT_NE(plain, hover);
  EXPECT_EQ(picture(close->icon()), plain);
  // sendEvent runs the event filters before it returns, so the new icon can be read at once.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(close, &enter);
  EXPECT_EQ(picture(close->icon()), hover);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(close, &leave);
  EXPECT_EQ(picture(close->icon()), plain);
  // Only buttons are watched.
  ButtonHoverWatcher watcher(nullptr);
  EXPECT_FALSE(watcher.eventFilter(toast.Form().titleLabel, &enter));
}

}  // namespace
