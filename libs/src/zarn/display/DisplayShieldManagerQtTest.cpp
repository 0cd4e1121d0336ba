#include "zarn/display/DisplayShieldManagerQt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include "win32/Errors.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/ScreenGeometry.h"

namespace zarn {
namespace {

const QRect kLeft(0, 0, 1920, 1080);
const QRect kRight(1920, 0, 1280, 1024);
const QRect kThird(-1024, 0, 1024, 768);

win32::HWND Native(QWidget* window) { return reinterpret_cast<win32::HWND>(window->winId()); }

int CountShieldWindows() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<DisplayShieldQt*>(widget)) ++count;
  return count;
}

// The shields as privacy mode drives them: through the screen blanker, whose requests reach the
// shields on their own runner.
class DisplayShieldManagerQtTest : public ::testing::Test {
 protected:
  DisplayShieldManagerQtTest() { win32::sim::AcceptForeignWindows(true); }
  ~DisplayShieldManagerQtTest() override {
    blanker_.reset();
    ui_.RunUntilIdle();  // the blanker lets the manager go on the shields' runner
    EXPECT_EQ(CountShieldWindows(), 0);
  }

  ScreenShieldSource Source() {
    return {[this](const LogComponentPtr& log) {
              auto manager = std::make_shared<DisplayShieldManagerQt>(log, &ui_);
              manager_ = manager.get();
              return manager;
            },
            &ui_};
  }
  void Blank(bool on) {
    blanker_->ShowBlankScreen(on);
    ui_.RunUntilIdle();
  }
  // What the system sends every top-level window when the displays change.
  static void DisplayChange() {
    win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, (1080 << 16) | 1920);
  }
  std::vector<QRect> ShieldGeometries() const {
    std::vector<QRect> out;
    for (DisplayShieldQt* shield : manager_->Shields()) out.push_back(shield->geometry());
    return out;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ManualRunner ui_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  // Full geometries differ from the available ones by the taskbar: shields cover it too.
  ScopedScreenGeometriesForTesting screens_{{QRect(0, 0, 1920, 1040), QRect(1920, 0, 1280, 984)},
                                            {kLeft, kRight}};
  std::unique_ptr<ScreenBlankerWin> blanker_ =
      std::make_unique<ScreenBlankerWin>(log_, &runner_, Source());
  DisplayShieldManagerQt* manager_ = nullptr;
};

TEST_F(DisplayShieldManagerQtTest, OneTopmostCaptureExcludedShieldPerScreenWhileBlanked) {
  Blank(true);
  ASSERT_NE(manager_, nullptr);
  EXPECT_EQ(ShieldGeometries(), (std::vector<QRect>{kLeft, kRight}));
  EXPECT_TRUE(manager_->Checking());
  for (DisplayShieldQt* shield : manager_->Shields()) {
    EXPECT_TRUE(shield->isVisible());
    EXPECT_TRUE(shield->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(shield->windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(shield->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    const auto styles = win32::sim::WindowStyles(Native(shield));
    ASSERT_TRUE(styles);
    EXPECT_EQ(styles->exStyle & (win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST),
              win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST);
    EXPECT_EQ(styles->displayAffinity, win32::WDA_EXCLUDEFROMCAPTURE);
    EXPECT_GE(styles->topmostCalls, 2);  // at construction and when placed
    EXPECT_TRUE(shield->ExcludedFromCapture());
  }
  // Nothing but black, whatever lies beneath.
  const QImage picture = manager_->Shields()[0]->grab(QRect(0, 0, 64, 64)).toImage();
  EXPECT_EQ(picture.pixelColor(0, 0), QColor(Qt::black));
  EXPECT_EQ(picture.pixelColor(63, 63), QColor(Qt::black));

  Blank(true);  // again: the same shields, raised again
  EXPECT_EQ(CountShieldWindows(), 2);

  Blank(false);
  EXPECT_TRUE(manager_->Shields().empty());
  EXPECT_FALSE(manager_->Checking());
  EXPECT_EQ(CountShieldWindows(), 0);
  // Off, a display change makes no shield.
  screens_.Set({kLeft}, {kLeft});
  DisplayChange();
  ui_.AdvanceMs(1000);
  EXPECT_EQ(CountShieldWindows(), 0);
}

TEST_F(DisplayShieldManagerQtTest, ShieldsFollowTheScreensAfterADisplayChangeAndAtTheCheck) {
  Blank(true);
  ASSERT_EQ(manager_->Shields().size(), 2u);
  DisplayShieldQt* first = manager_->Shields()[0];

  // A third screen: its shield comes 150 ms after the display change.
  screens_.Set({kThird, kLeft, kRight});
  ui_.AdvanceMs(100);
  DisplayChange();
  ui_.AdvanceMs(149);
  EXPECT_EQ(manager_->Shields().size(), 2u);
  ui_.AdvanceMs(1);
  EXPECT_EQ(ShieldGeometries(), (std::vector<QRect>{kThird, kLeft, kRight}));
  EXPECT_EQ(manager_->Shields()[0], first);  // shields are reused, moved to their screen
  EXPECT_EQ(CountShieldWindows(), 3);

  // Unplugged without a display change: the next 0.5 s check drops the last shield and moves
  // the others.
  screens_.Set({kRight});
  ui_.AdvanceMs(500);
  EXPECT_EQ(ShieldGeometries(), std::vector<QRect>{kRight});
  EXPECT_EQ(CountShieldWindows(), 1);
}

TEST_F(DisplayShieldManagerQtTest, AShieldCaptureStillSeesIsReportedOnce) {
  win32::sim::FailAlways("SetWindowDisplayAffinity", win32::ERROR_ACCESS_DENIED);
  Blank(true);
  ASSERT_EQ(manager_->Shields().size(), 2u);
  EXPECT_FALSE(manager_->Shields()[0]->ExcludedFromCapture());
  EXPECT_EQ(manager_->Shields()[0]->CaptureExclusionError(), win32::ERROR_ACCESS_DENIED);
  Blank(false);
  Blank(true);
  const std::vector<std::string> expected{
      "Could not exclude the screen shield from capture (5): the viewer sees black"};
  EXPECT_EQ(logs_->Messages("dshield_man"), expected);
}

}  // namespace
}  // namespace zarn
