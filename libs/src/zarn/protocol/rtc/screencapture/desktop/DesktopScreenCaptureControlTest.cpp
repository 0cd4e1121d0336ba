/*
 * Checks when the capture control announces running or stopped, and what its setters do to the
 * colour space. The tests drive the real control with simulated window messages and a
 * hand-advanced clock, so the 250 and 500 ms delays are tested to the millisecond without waiting.
 * Announcements and stable notices are recorded through the public signals, and log lines are
 * counted where the signals alone would not show how often a step ran.
 */
#include "zarn/protocol/rtc/screencapture/desktop/DesktopScreenCaptureControl.h"

#include <gtest/gtest.h>

#include <regex>

#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/BroadcastWindow.h"
#include "zarn/base/ThreadRunnerWin.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

// Collects the running announcements in order and counts the stable notices, so that a test can
// compare whole sequences and notice a surplus one.
class DesktopScreenCaptureControlTest : public ::testing::Test {
 protected:
  DesktopScreenCaptureControlTest() {
    // The logger is shared by the whole process. filter_ was initialised before this body runs, so
    // it holds the earlier filter that the destructor puts back.
    Logger::Instance()->SetFilter(nullptr);
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_dcap_control"), Logger::Debug}});
    control_->captureRunningChanged.connect(
        [this](bool running) { announced_.push_back(running); });
    control_->displayConfigStable.connect([this] { ++stable_; });
  }
  ~DesktopScreenCaptureControlTest() override { Logger::Instance()->SetFilter(filter_); }

  // What the system sends every top-level window when the displays change.
  static void DisplayChange() {
    // The message carries the colour depth in wParam and packs the size into lParam, width in the
    // low word and height in the high one: 1920 by 1080 at 32 bits.
    win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, (1080 << 16) | 1920);
  }
  // Counts exact matches of the formatted message, so rewording a log line in the control changes
  // these counts.
  size_t Lines(const std::string& text) {
    const auto messages = logs_->Messages("rtc_dcap_control");
    return size_t(std::count(messages.begin(), messages.end(), text));
  }
  // Brings the control to a known start: bound, running and announced once. Clearing the records
  // afterwards lets a test list just the announcements it causes itself.
  void Attach() {
    control_->SetRunner(&runner_);
    runner_.AdvanceMs(250);
    ASSERT_EQ(announced_, std::vector<bool>{true});
    announced_.clear();
    stable_ = 0;
  }

  std::shared_ptr<Logger::LogFilter> filter_ = Logger::Instance()->GetFilter();
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  // Declared after the runner and therefore destroyed before it, while the runner that its delayed
  // steps were given to still exists.
  std::shared_ptr<DesktopScreenCaptureControl> control_ =
      std::make_shared<DesktopScreenCaptureControl>(
          Logger::Instance()->CreateComponent("test", {}));
  std::vector<bool> announced_;
  int stable_ = 0;
};

TEST_F(DesktopScreenCaptureControlTest, FirstEvaluationComesAQuarterSecondAfterBinding) {
  control_->SetRunner(&runner_);
  runner_.AdvanceMs(249);
  EXPECT_TRUE(announced_.empty());
  runner_.AdvanceMs(1);
  EXPECT_EQ(announced_, std::vector<bool>{true});
  EXPECT_EQ(stable_, 1);
  // An evaluation that changes nothing announces nothing: a running capture is not restarted.
  control_->StartVideo();
  EXPECT_EQ(announced_, std::vector<bool>{true});
  EXPECT_EQ(stable_, 2);
  // Pausing announces the stop, even though the display configuration stays stable.
  control_->paused = true;
  // Writing the field alone announces nothing; the evaluation has to be asked for.
  control_->EvaluateCaptureState();
  EXPECT_EQ(announced_, (std::vector<bool>{true, false}));
  EXPECT_EQ(stable_, 3);
  control_->StartVideo();
  EXPECT_EQ(announced_, (std::vector<bool>{true, false, true}));
}

TEST_F(DesktopScreenCaptureControlTest, DisplayChangesStopCaptureUntilHalfASecondAfterTheLast) {
  Attach();
  for (int i = 0; i < 3; ++i) {
    DisplayChange();
    // Delivers the posted change handlers without moving the clock, so the settle delay does not
    // advance here.
    runner_.RunUntilIdle();
    EXPECT_TRUE(control_->IsScreenReconfiguring());
    if (i < 2) runner_.AdvanceMs(200);
  }
  // The second and third change find the running flag already false and add no announcement.
  EXPECT_EQ(announced_, std::vector<bool>{false});
  EXPECT_EQ(stable_, 0);
  runner_.AdvanceMs(499);
  EXPECT_EQ(announced_, std::vector<bool>{false});
  runner_.AdvanceMs(1);
  EXPECT_EQ(announced_, (std::vector<bool>{false, true}));
  EXPECT_FALSE(control_->IsScreenReconfiguring());
  // OnScreenConfigSettled logs this text, so one line shows that three changes ended in a single
  // settle step.
  EXPECT_EQ(Lines("Stop video"), 1u);
  EXPECT_EQ(Lines("Screen config will change"), 3u);
}

TEST_F(DesktopScreenCaptureControlTest, VirtualDisplayReconfigurationEndsHalfASecondLater) {
  Attach();
  control_->OnVirtualDisplayReconfiguration(true);
  EXPECT_EQ(announced_, std::vector<bool>{false});
  control_->OnVirtualDisplayReconfiguration(false);
  runner_.AdvanceMs(300);
  control_->OnVirtualDisplayReconfiguration(true);  // cancels the pending end
  // Far beyond the 200 ms that were left of the first end, which would have fired by now had it
  // stayed pending.
  runner_.AdvanceMs(1000);
  EXPECT_TRUE(control_->IsVirtualMonitorReconfiguring());
  EXPECT_EQ(Lines("Delayed vritual display reconfiguration done!"), 0u);
  EXPECT_EQ(announced_, std::vector<bool>{false});
  control_->OnVirtualDisplayReconfiguration(false);
  runner_.AdvanceMs(499);
  EXPECT_TRUE(control_->IsVirtualMonitorReconfiguring());
  runner_.AdvanceMs(1);
  EXPECT_FALSE(control_->IsVirtualMonitorReconfiguring());
  EXPECT_EQ(Lines("Delayed vritual display reconfiguration done!"), 1u);
  EXPECT_EQ(announced_, (std::vector<bool>{false, true}));
}

TEST_F(DesktopScreenCaptureControlTest, SettersShapeTheColourSpaceInRequestOrder) {
  Attach();
  // Defaults: BT601 limited.
  EXPECT_EQ(control_->colorSpace.primaries, 6);
  EXPECT_EQ(control_->colorSpace.matrix, 6);
  EXPECT_EQ(control_->colorSpace.range, 1);
  struct Step {
    std::function<void()> call;
    int32_t primaries, matrix, range;
    bool announces;
  };
  // The steps build on each other, so their order matters: each row lists the primaries, matrix
  // and range after all calls up to it.
  const Step steps[] = {
      {[&] { control_->SetEncodingFormat(4); }, 6, 1, 2, true},  // i444: BT709, full
      {[&] { control_->SetFullRangeCapture(false); }, 6, 1, 1, true},
      {[&] { control_->SetFullRangeCapture(false); }, 6, 1, 1, false},  // unchanged
      {[&] { control_->SetEncodingFormat(5); }, 6, 9, 2, true},         // deep: BT2020 NCL, full
      {[&] { control_->SetEncodingFormat(1); }, 6, 6, 2, true},         // i420: BT601, range kept
      {[&] { control_->SetColorPassthrough(true); }, 2, 6, 2, true},
      {[&] { control_->SetColorPassthrough(false); }, 6, 6, 2, true},
      {[&] { control_->SetRetinaCapture(true); }, 6, 6, 2, true},
      {[&] { control_->SetRetinaCapture(true); }, 6, 6, 2, false},
      {[&] { control_->SetSelectedDisplayId("1"); }, 6, 6, 2, true},
      {[&] { control_->SetSelectedDisplayId("1"); }, 6, 6, 2, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    announced_.clear();
    steps[i].call();
    EXPECT_EQ(control_->colorSpace.primaries, steps[i].primaries) << i;
    EXPECT_EQ(control_->colorSpace.matrix, steps[i].matrix) << i;
    EXPECT_EQ(control_->colorSpace.range, steps[i].range) << i;
    EXPECT_EQ(announced_.size(), steps[i].announces ? 1u : 0u) << i;
  }
  // The setter logs before it compares, so the repeated call leaves a line although it announces
  // nothing.
  EXPECT_EQ(Lines("Got retina capture: true"), 2u);
}

TEST(EncodingFormatTest, MapsBothWays) {
  const std::pair<int32_t, PixelFormat> table[] = {
      {1, PixelFormat::I420}, {2, PixelFormat::I420_10bit}, {3, PixelFormat::I420_12bit},
      {4, PixelFormat::I444}, {5, PixelFormat::I444_10bit}, {6, PixelFormat::I444_12bit},
  };
  for (const auto& [encoding, pixel] : table) {
    EXPECT_EQ(EncodingFormatToPixelFormat(encoding), pixel);
    EXPECT_EQ(PixelFormatToEncodingFormat(pixel), encoding);
  }
  // 0 and 7 lie just outside the valid range on either side.
  EXPECT_EQ(EncodingFormatToPixelFormat(0), PixelFormat::Unknown);
  EXPECT_EQ(EncodingFormatToPixelFormat(7), PixelFormat::Unknown);
  // A real pixel format without an encoding value runs through the whole search and ends at 0.
  EXPECT_EQ(PixelFormatToEncodingFormat(PixelFormat::NV12), 0);
}

}  // namespace
}  // namespace zarn
