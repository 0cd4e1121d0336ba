/*
 * Feeds BandwidthMonitor frames of chosen sizes on a manual clock and checks when it throttles,
 * drops and recovers. Most tests set a target, encode one frame at time 0 and then call Feed. The
 * overshoot is then first measured at 100 ms, the bitrate falls at 1,100 ms, and drop levels 1, 2
 * and 3 follow at 2,100, 3,100 and 4,100 ms. The feed lengths are picked to stop between these
 * steps.
 */
#include "zarn/protocol/rtc/session/video/BandwidthMonitor.h"

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"

namespace zarn {
namespace {

class BandwidthMonitorTest : public ::testing::Test {
 protected:
  // One frame every 100 ms for `ms`, sized so that the window measures `bps`.
  void Feed(int64_t bps, uint64_t ms) {
    // A frame of bps / 80 bytes is a tenth of a second's worth. The clock moves before each frame,
    // so consecutive calls join without a gap, and after a change of rate it takes ten frames
    // until the measurement reflects only the new one.
    for (uint64_t t = 0; t < ms; t += 100) {
      clock_.AdvanceMs(100);
      monitor_.OnFrameEncoded(bps / 80);
    }
  }

  test::ManualClock clock_;
  test::ScopedLogCapture capture_;
  BandwidthMonitor monitor_{Logger::Instance()->CreateComponent("test", {})};
};

TEST_F(BandwidthMonitorTest, MeasuresNothingFromTooFewOrTooCloseSamples) {
  monitor_.SetTargetBps(1000000);
  monitor_.OnFrameEncoded(100000);
  EXPECT_EQ(monitor_.MeasuredBps(), 0);
  clock_.AdvanceMs(99);
  monitor_.OnFrameEncoded(100000);
  EXPECT_EQ(monitor_.MeasuredBps(), 0);
  clock_.AdvanceMs(1);
  monitor_.OnFrameEncoded(100000);
  // Two samples after the oldest, 200,000 bytes over 100 ms.
  EXPECT_EQ(monitor_.MeasuredBps(), 16000000);
  EXPECT_EQ(monitor_.BitrateInUse(), 1000000);  // no second of overshoot yet
}

TEST_F(BandwidthMonitorTest, ThrottlesAfterOneSecondToTheFloorThenRaisesDropLevelsUpToThree) {
  monitor_.SetTargetBps(1000000);
  monitor_.OnFrameEncoded(250000);
  Feed(20000000, 900);
  EXPECT_EQ(monitor_.BitrateInUse(), 1000000);
  Feed(20000000, 200);                         // the overshoot has lasted a second
  EXPECT_EQ(monitor_.BitrateInUse(), 100000);  // 1e6^2 / 2e7 = 50,000 is under the floor
  EXPECT_EQ(monitor_.DropLevel(), 0);
  EXPECT_TRUE(capture_->Contains("Throttling: 1000000bps -> 100000bps"));
  // The bitrate fell at 1,100 ms, so at 2,000 ms the next step is still 100 ms away.
  Feed(20000000, 900);
  EXPECT_EQ(monitor_.DropLevel(), 0);
  Feed(20000000, 100);
  EXPECT_EQ(monitor_.DropLevel(), 1);
  Feed(20000000, 5000);
  EXPECT_EQ(monitor_.DropLevel(), 3);
  EXPECT_TRUE(monitor_.IsThrottled());
}

TEST_F(BandwidthMonitorTest, DropLevelTwoPassesEveryThirdFrameAndKeyFramesAlways) {
  monitor_.SetTargetBps(1000000);
  monitor_.OnFrameEncoded(25000);
  Feed(2000000, 3300);
  ASSERT_EQ(monitor_.DropLevel(), 2);
  std::vector<int> passed;
  for (int frame = 1; frame <= 6; ++frame) {
    if (frame == 4) {
      // If this call counted, frame 5 would pass instead of frame 6.
      EXPECT_FALSE(monitor_.NextFrameDecision(true).drop);  // does not count
    }
    const auto decision = monitor_.NextFrameDecision(false);
    EXPECT_TRUE(decision.throttled);
    EXPECT_DOUBLE_EQ(decision.ratio, 2.0);
    if (!decision.drop) passed.push_back(frame);
  }
  EXPECT_EQ(passed, (std::vector<int>{3, 6}));
}

TEST_F(BandwidthMonitorTest, TheNoDropFlagPassesEveryFrameAtAnyLevelAndOutlivesReset) {
  monitor_.SetNoDrop(true);
  monitor_.SetTargetBps(1000000);
  monitor_.OnFrameEncoded(25000);
  Feed(2000000, 5300);
  ASSERT_EQ(monitor_.DropLevel(), 3);
  for (int frame = 0; frame < 8; ++frame) {
    const auto decision = monitor_.NextFrameDecision(false);
    EXPECT_FALSE(decision.drop);
    EXPECT_TRUE(decision.throttled);  // the lowered bitrate still applies
  }
  monitor_.Reset();
  EXPECT_TRUE(monitor_.NoDrop());
  monitor_.SetNoDrop(false);
  // Reset emptied the window, so the overshoot is first measured at the second frame. Level 3
  // comes 4,200 ms into this feed, 100 ms later than with a frame at time 0.
  Feed(2000000, 5300);
  int dropped = 0;
  for (int frame = 0; frame < 8; ++frame) dropped += monitor_.NextFrameDecision(false).drop;
  // Level 3 passes one frame in four, here the 4th and the 8th.
  EXPECT_EQ(dropped, 6);
}

TEST_F(BandwidthMonitorTest, RecoversOneLevelPerSecondOnceUnderTheShareDroppingLetsThrough) {
  monitor_.SetTargetBps(1000000);
  monitor_.OnFrameEncoded(25000);
  Feed(2000000, 3300);
  ASSERT_EQ(monitor_.DropLevel(), 2);
  // The falling rate takes the ratio under 1.05 before the third level is due, so the level does
  // not rise either.
  Feed(400000, 1500);  // 0.40 is above 1/3
  EXPECT_EQ(monitor_.DropLevel(), 2);
  // The ratio sinks by 0.01 a frame from 0.40 and first gets under 1/3 at the seventh, with 0.33.
  // The next step down is possible a second after that, in the following feed.
  Feed(300000, 1000);  // 0.30 once the window holds mostly the new rate
  EXPECT_EQ(monitor_.DropLevel(), 1);
  Feed(300000, 1000);
  EXPECT_EQ(monitor_.DropLevel(), 0);
  EXPECT_EQ(monitor_.BitrateInUse(), 1000000);
  EXPECT_FALSE(monitor_.IsThrottled());
}

TEST_F(BandwidthMonitorTest, ALoweredBitrateIsRestoredInOneStepAtLevelZero) {
  monitor_.SetTargetBps(1000000);
  monitor_.OnFrameEncoded(25000);
  Feed(2000000, 1100);
  ASSERT_EQ(monitor_.BitrateInUse(), 500000);
  // The window mixes both rates until the tenth frame, where the ratio drops from 1.01 to 0.90.
  // That is also a full second after the throttling, so the recovery happens on this last frame.
  Feed(900000, 1000);
  EXPECT_EQ(monitor_.BitrateInUse(), 1000000);
  EXPECT_EQ(monitor_.DropLevel(), 0);
}

TEST_F(BandwidthMonitorTest, ARisingTargetThatFitsResetsAndOneThatDoesNotKeepsTheLevels) {
  for (const int64_t measured : {3000000, 5000000}) {
    // A new monitor for each rate starts with an empty window and no level, while the clock runs
    // on.
    BandwidthMonitor monitor(Logger::Instance()->CreateComponent("test", {}));
    monitor.SetTargetBps(2000000);
    monitor.OnFrameEncoded(measured / 80);
    for (int i = 0; i < 33; ++i) {
      clock_.AdvanceMs(100);
      monitor.OnFrameEncoded(measured / 80);
    }
    ASSERT_EQ(monitor.DropLevel(), 2) << measured;
    // 3,000,000 is 0.75 of the new target and fits. 5,000,000 is 1.25 of it, so the level stays
    // and the bitrate becomes a tenth of 4,000,000.
    monitor.SetTargetBps(4000000);
    if (measured == 3000000) {
      EXPECT_EQ(monitor.DropLevel(), 0);
      EXPECT_EQ(monitor.BitrateInUse(), 4000000);
      EXPECT_FALSE(monitor.IsThrottled());
    } else {
      EXPECT_EQ(monitor.DropLevel(), 2);
      EXPECT_EQ(monitor.BitrateInUse(), 400000);
    }
  }
}

TEST_F(BandwidthMonitorTest, ATargetOfZeroOrBelowIsIgnoredAndResetForgetsEverything) {
  monitor_.SetTargetBps(1000000);
  monitor_.SetTargetBps(0);
  monitor_.SetTargetBps(-5);
  EXPECT_EQ(monitor_.TargetBps(), 1000000);
  monitor_.OnFrameEncoded(25000);
  Feed(2000000, 3300);
  monitor_.AddDroppedFrame();
  monitor_.Reset();
  EXPECT_EQ(monitor_.DropLevel(), 0);
  EXPECT_EQ(monitor_.BitrateInUse(), 1000000);
  EXPECT_EQ(monitor_.MeasuredBps(), 0);
  // Reset also clears the frame counted by AddDroppedFrame, so it is never reported.
  EXPECT_EQ(monitor_.TakeDroppedFrames(), 0u);
}

}  // namespace
}  // namespace zarn
