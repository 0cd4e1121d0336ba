#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include "win32/InputSim.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/DisplayShieldQt.h"
#include "zarn/display/GuiPartsQt.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/display/guiparts/GuiParts.h"
#include "zarn/display/testing/LiveWindows.h"
#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

// The shields live on the Qt main thread, which is this test's thread.
std::vector<DisplayShieldQt*> Shields() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<DisplayShieldQt*> shields;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* shield = qobject_cast<DisplayShieldQt*>(widget)) shields.push_back(shield);
  return shields;
}

// Privacy mode as the desktop proxy role makes it, on a session's control.
class RoleDesktopPartsPrivacy : public ::testing::Test {
 protected:
  RoleDesktopPartsPrivacy() { control_->SetRunner(&runner_); }

  // A partner's request, as the control hands it on.
  void Request(bool blank, bool block) {
    rtcproto::PhysicalScreenControlMesg request;
    request.set_blank_screen(blank);
    request.set_block_input(block);
    control_->OnPhysicalScreenControl(request);
    runner_.RunUntilIdle();
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "rtc");
  RoleDesktopParts parts_;
};

// A partner's blank request covers every screen with a black shield that the viewer's capture
// leaves out, and the session's end takes them away.
TEST_F(RoleDesktopPartsPrivacy, BlankingCoversEveryScreenWithAShieldUntilTheSessionEnds) {
  win32::sim::AcceptForeignWindows(true);
  ScopedScreenGeometriesForTesting screens{{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)}};
  auto privacy = parts_.CreatePhysicalScreenControl(log_);
  ASSERT_NE(privacy, nullptr);
  privacy->SetControl(control_);
  runner_.RunUntilIdle();
  EXPECT_TRUE(Shields().empty());

  Request(true, false);
  const auto shields = Shields();
  ASSERT_EQ(shields.size(), 2u);
  for (DisplayShieldQt* shield : shields) {
    EXPECT_TRUE(shield->isVisible());
    const auto styles = win32::sim::WindowStyles(reinterpret_cast<win32::HWND>(shield->winId()));
    ASSERT_TRUE(styles);
    EXPECT_TRUE(styles->exStyle & win32::WS_EX_TOPMOST);
    EXPECT_EQ(styles->displayAffinity, win32::WDA_EXCLUDEFROMCAPTURE);
  }
  EXPECT_FALSE(win32::sim::InputBlocked());  // blanking alone leaves the local input

  privacy->RestoreForSessionEnd(TimeVal(30, 0));
  runner_.RunUntilIdle();
  EXPECT_TRUE(Shields().empty());
  privacy.reset();
  runner_.RunUntilIdle();
  EXPECT_TRUE(Shields().empty());
  win32::sim::AcceptForeignWindows(false);
}

// Without the Qt GUI module no shield can be made: a partner's blank request is refused, never
// reported done over screens that stay uncovered; the local input is still blocked.
TEST_F(RoleDesktopPartsPrivacy, WithoutTheGuiModuleBlankingIsRefused) {
  // The parts of a module that makes no shields, which the role meets as it meets no module.
  struct ScopedNoShields {
    ScopedNoShields() { SetGuiParts(GuiParts{}); }
    ~ScopedNoShields() { InstallGuiPartsQt(); }
  } noShields;
  auto privacy = parts_.CreatePhysicalScreenControl(log_);
  privacy->SetControl(control_);
  Request(true, true);
  EXPECT_TRUE(Shields().empty());
  EXPECT_TRUE(capture_->Contains("No Qt GUI module: screens not blanked"));
  EXPECT_TRUE(capture_->Contains("Could not blank screen"));
  EXPECT_TRUE(win32::sim::InputBlocked());

  privacy->RestoreForSessionEnd(TimeVal(30, 0));
  runner_.RunUntilIdle();
  EXPECT_FALSE(win32::sim::InputBlocked());
  privacy.reset();
  runner_.RunUntilIdle();
}

}  // namespace
}  // namespace zarn
