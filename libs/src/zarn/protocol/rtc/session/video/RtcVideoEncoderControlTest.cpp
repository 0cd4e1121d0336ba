/*
 * Checks the dirty-block map, the QP convergence tracker and the encoder control that embeds both.
 * The first two are driven directly; the control is driven through its hooks and a real hub, whose
 * signals the fixture records. Time comes from a manual clock, so deadlines and durations are
 * exact. Statistics reach the recorder during the request itself, whereas duplicate-frame events
 * wait until the manual runner is run.
 */
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

#include <gtest/gtest.h>

#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

LogComponentPtr TestLog() { return Logger::Instance()->CreateComponent("test", {}); }

// Copies one row out of the map, which is stored row by row; `y` must be below BlocksDown().
std::vector<uint8_t> Row(const EncoderActiveMap& map, int32_t y) {
  const auto& m = map.Map();
  return {m.begin() + y * map.BlocksAcross(), m.begin() + (y + 1) * map.BlocksAcross()};
}

TEST(EncoderActiveMapTest, MarksTheBlocksOfRectanglesInsideTheMap) {
  EncoderActiveMap map(TestLog());
  // A new size marks everything and ignores the rectangles.
  const Rect first[] = {{0, 0, 1, 1}};
  // Blocks are 16 pixels wide and high and partial ones count: 100 / 16 gives 7 across, 40 / 16
  // gives 3 down.
  EXPECT_TRUE(map.MarkDirtyRects(first, 100, 40));
  EXPECT_EQ(map.BlocksAcross(), 7);
  EXPECT_EQ(map.BlocksDown(), 3);
  EXPECT_EQ(Row(map, 2), std::vector<uint8_t>(7, 1));
  map.SetAll(0);
  // With the size unchanged and no rectangles there is nothing to mark, which the result reports
  // as false.
  EXPECT_FALSE(map.MarkDirtyRects({}, 100, 40));

  struct Case {
    Rect rect;
    std::vector<uint8_t> row0;
  };
  // A rectangle that reaches outside the map is skipped whole, not clipped. {17, 0, 16, 1} covers
  // pixels 17 to 32, so blocks 1 and 2; {90, 0, 30, 10} ends at pixel 119 in block 7, one past the
  // last column, so even blocks 5 and 6 stay clear.
  const Case cases[] = {
      {{-5, 0, 10, 10}, {1, 0, 0, 0, 0, 0, 0}},   // block column 0, kept
      {{-16, 0, 40, 10}, {0, 0, 0, 0, 0, 0, 0}},  // block column -1, skipped
      {{17, 0, 16, 1}, {0, 1, 1, 0, 0, 0, 0}},    // straddles two blocks
      {{90, 0, 10, 10}, {0, 0, 0, 0, 0, 1, 1}},   // the partial last block
      {{90, 0, 30, 10}, {0, 0, 0, 0, 0, 0, 0}},   // beyond the right edge
  };
  for (const Case& c : cases) {
    map.SetAll(0);
    const Rect rects[] = {c.rect};
    // The result is true even for the skipped rectangles: it does not tell whether a block was
    // marked.
    EXPECT_TRUE(map.MarkDirtyRects(rects, 100, 40));
    EXPECT_EQ(Row(map, 0), c.row0) << c.rect.x << "," << c.rect.width;
  }
}

TEST(EncoderActiveMapTest, ARectangleCoveredByTheNextIsLeftToIt) {
  EncoderActiveMap map(TestLog());
  map.MarkDirtyRects({}, 64, 16);
  map.SetAll(0);
  // Equal rectangles cover each other, so this would lose the block if both were dropped; only the
  // earlier one may yield.
  const Rect twins[] = {{16, 0, 16, 16}, {16, 0, 16, 16}};
  map.MarkDirtyRects(twins, 64, 16);
  EXPECT_EQ(Row(map, 0), (std::vector<uint8_t>{0, 1, 0, 0}));
  // A covering rectangle that lies outside the map is skipped: the covered one still counts,
  // or its change would never be encoded.
  map.SetAll(0);
  const Rect outside[] = {{16, 0, 16, 16}, {0, 0, 200, 16}};
  map.MarkDirtyRects(outside, 64, 16);
  EXPECT_EQ(Row(map, 0), (std::vector<uint8_t>{0, 1, 0, 0}));
}

class EncoderQualityTrackerTest : public ::testing::Test {
 protected:
  test::ManualClock clock_;
  EncoderQualityTracker tracker_{TestLog()};
};

// With a scale of 63 the floor lies at 6. Above it a QP counts as converged only when no refresh
// window is open, and a touch opens one for two seconds.
TEST_F(EncoderQualityTrackerTest, AQpAboveTheFloorIsNotConvergedWhileTheWindowIsOpen) {
  tracker_.SetQpScale(63);
  EXPECT_TRUE(tracker_.OnEncodedQp(7));  // no touch yet
  EXPECT_TRUE(tracker_.OnEncodedQp(-1));
  tracker_.TouchDupeFrame("FBUpdate");
  EXPECT_TRUE(tracker_.OnEncodedQp(6));
  // A converged QP leaves no trace in the history, so later comparisons do not start from it.
  EXPECT_EQ(tracker_.History(), (std::array<int32_t, 3>{-1, -1, -1}));
  EXPECT_FALSE(tracker_.OnEncodedQp(7));
  clock_.AdvanceMs(2000);
  EXPECT_FALSE(tracker_.OnEncodedQp(7));  // the deadline itself still counts
  clock_.AdvanceMs(1);
  EXPECT_TRUE(tracker_.OnEncodedQp(7));
}

// The touch sets the deadline to 2000 ms. At 3800 ms that has passed, but 30 is below 34, so a new
// window runs to 5800 ms and still covers the last call at 5700 ms.
TEST_F(EncoderQualityTrackerTest, AClearlyBetterQpKeepsTheWindowOpen) {
  tracker_.SetQpScale(63);  // margin 3
  tracker_.TouchDupeFrame("FBUpdate");
  EXPECT_FALSE(tracker_.OnEncodedQp(40));
  clock_.AdvanceMs(1900);
  EXPECT_FALSE(tracker_.OnEncodedQp(37));  // not below 40 - 3
  clock_.AdvanceMs(1900);
  EXPECT_FALSE(tracker_.OnEncodedQp(30));  // below 37 - 3: the window opens again
  clock_.AdvanceMs(1900);
  EXPECT_FALSE(tracker_.OnEncodedQp(30));
}

TEST_F(EncoderQualityTrackerTest, TablesByLevel) {
  // The table is given unsorted on purpose. A level takes the first entry whose key is greater
  // than it, and past the last key the last entry: 1999999 finds key 2000000 and gets 20, while
  // 2000000 itself moves on to key 8000000 and gets 10.
  tracker_.SetQualityTable({{2000000, 20}, {0, 30}, {8000000, 10}});
  EXPECT_EQ(tracker_.ValueForLevel(0), 20);
  EXPECT_EQ(tracker_.ValueForLevel(1999999), 20);
  EXPECT_EQ(tracker_.ValueForLevel(2000000), 10);
  EXPECT_EQ(tracker_.ValueForLevel(9000000), 10);
  // An empty table is ignored and the three entries stay.
  tracker_.SetQualityTable({});
  EXPECT_EQ(tracker_.GetQualityTable().size(), 3u);

  // Pairs one apart pin the band edges: a level equal to an edge still belongs to the lower band,
  // so 3072000 gives 200 and 3072001 gives 100.
  const std::pair<uint32_t, uint32_t> thresholds[] = {
      {3072000, 200}, {3072001, 100}, {5120000, 50},  {10240000, 50},
      {10240001, 25}, {20480001, 10}, {25600000, 10}, {25600001, 5}};
  for (const auto& [level, value] : thresholds) {
    EXPECT_EQ(EncoderQualityTracker::StaticThresholdForLevel(level), value) << level;
  }
  // The speeds do not fall steadily: above 40960000 the value returns to the -8 of level 0.
  const std::pair<uint32_t, int32_t> speeds[] = {{0, -8},         {1, -10},        {18432000, -10},
                                                 {18432001, -12}, {25600001, -14}, {30720001, -16},
                                                 {40960000, -16}, {40960001, -8}};
  for (const auto& [level, value] : speeds) {
    EXPECT_EQ(EncoderQualityTracker::CpuUsedForLevel(level), value) << level;
  }
}

class RtcVideoEncoderControlTest : public ::testing::Test {
 protected:
  // The runner is set before the encoder is attached, so that whatever the hub posts goes to the
  // manual runner.
  RtcVideoEncoderControlTest() {
    hub_->SetRunner(&runner_);
    encoder_.SetControl(hub_);
    hub_->OnLocalStats.connect([this](const rtcproto::StatsMesg& s) { stats_.push_back(s); });
    hub_->OnSuppressDuplicateFrames.connect([this](bool s) { suppress_.push_back(s); });
  }
  void RequestStats() {
    rtcproto::ControlEvent event;
    event.mutable_request_stats();
    hub_->DispatchEvent(event, true);
  }

  // Members are built in this order: the runner needs the clock, and the encoder goes away before
  // the hub it is attached to.
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ScopedLogCapture capture_;
  std::shared_ptr<RtcControl> hub_ = std::make_shared<RtcControl>(TestLog(), "rtc");
  RtcVideoEncoderControl encoder_{TestLog()};
  std::vector<rtcproto::StatsMesg> stats_;
  std::vector<bool> suppress_;
};

// With no capture record there is no capture report. The dropped-frame count is sampled even at
// zero, while composed frames are present but hold no sample.
TEST_F(RtcVideoEncoderControlTest, AnIdleRequestSendsOnlyTheEncoderReport) {
  RequestStats();
  ASSERT_EQ(stats_.size(), 1u);
  ASSERT_TRUE(stats_[0].has_video_encoder());
  const auto& combined = stats_[0].video_encoder().combined();
  EXPECT_EQ(combined.dropped_frames().count(), 1u);
  EXPECT_EQ(combined.dropped_frames().max(), 0);
  EXPECT_TRUE(combined.has_composed_frames());
  EXPECT_EQ(combined.composed_frames().count(), 0u);
  EXPECT_EQ(combined.report_time_ms(), TimeVal::Now().ToMilliseconds());
}

TEST_F(RtcVideoEncoderControlTest, EncodedFramesAreReportedOnceAndTellTheCapturer) {
  encoder_.QualityTracker().SetQpScale(63);
  // 32 x 32 pixels make four blocks, all marked because the size is new; the first finished encode
  // below must clear them.
  encoder_.ActiveMap().MarkDirtyRects({}, 32, 32);
  encoder_.OnSetRates(1024000);
  encoder_.OnSetRates(2048000);
  encoder_.Bandwidth().AddDroppedFrame();
  encoder_.AddCaptureStats({{TimeVal::FromMilliseconds(4), TimeVal::FromMilliseconds(2),
                             TimeVal::FromMilliseconds(3), TimeVal::FromMilliseconds(5)},
                            7});

  encoder_.OnEncodeStart(0);
  clock_.AdvanceUs(1500);
  encoder_.OnEncodeDone(1000, 6, true);  // at the floor: converged
  EXPECT_EQ(encoder_.ActiveMap().Map(), std::vector<uint8_t>(4, 0));
  encoder_.OnEncodeStart(0);
  encoder_.OnEncodeDone(500, -1, false);  // QP unknown: no QP sample
  encoder_.OnEncodeStart(0);
  encoder_.OnEncodeDone(500, 30, true);  // above the floor with the window open
  // The duplicate-frame events are only posted by OnEncodeDone; nothing is in `suppress_` before
  // the runner runs.
  runner_.RunUntilIdle();
  EXPECT_EQ(suppress_, (std::vector<bool>{true, true, false}));

  RequestStats();
  ASSERT_EQ(stats_.size(), 2u);
  const auto& c = stats_[0].video_encoder().combined();
  EXPECT_EQ(c.encode_time_us().max(), 1500);
  EXPECT_EQ(c.frame_bytes().count(), 3u);
  EXPECT_EQ(c.qp().count(), 2u);
  EXPECT_EQ(c.qp().max(), 30);
  EXPECT_EQ(c.qp_scale().avg(), 63);
  EXPECT_EQ(c.target_kbps().count(), 2u);  // one sample per rate change
  // Kilobits are counted as 1024 bits: 2048000 / 1024 = 2000.
  EXPECT_EQ(c.target_kbps().max(), 2000);
  EXPECT_EQ(c.dropped_frames().max(), 1);
  EXPECT_EQ(c.ingested_captures().max(), 7);
  EXPECT_EQ(c.composed_frames().max(), 1);
  const auto& capture = stats_[1].desktop_capture();
  // The record's durations are in the order compose, step 3, step 2, step 5, hence 4, 2, 3, 5.
  EXPECT_EQ(capture.compose_ms().max(), 4);
  EXPECT_EQ(capture.capture_step_3_ms().max(), 2);
  EXPECT_EQ(capture.capture_step_2_ms().max(), 3);
  EXPECT_EQ(capture.capture_step_5_ms().max(), 5);

  // Everything starts afresh.
  RequestStats();
  // Only one message is added, since the capture statistics were used up by the first request.
  ASSERT_EQ(stats_.size(), 3u);
  EXPECT_EQ(stats_[2].video_encoder().combined().frame_bytes().count(), 0u);
  EXPECT_EQ(stats_[2].video_encoder().combined().dropped_frames().max(), 0);
}

TEST_F(RtcVideoEncoderControlTest, AMissingQpScaleNeverDivides) {
  encoder_.OnEncodeStart(0);
  encoder_.OnEncodeDone(10, 20, false);
  encoder_.OnEncodeDone(10, 40, false);
  RequestStats();
  EXPECT_EQ(stats_[0].video_encoder().combined().qp().max(), 40);
  int lines = 0;
  // Adds one for each matching message; two encodes without a scale must log the fallback to 63
  // just once.
  for (const auto& m : capture_->Messages()) lines += m == "QP scale not set, using 63";
  EXPECT_EQ(lines, 1);
}

TEST_F(RtcVideoEncoderControlTest, PacketLossAboveOnePercentOpensTheWindow) {
  encoder_.OnPacketLossRateUpdate(0.01f);
  EXPECT_TRUE(encoder_.QualityTracker().RefreshDeadline().IsZero());
  encoder_.OnPacketLossRateUpdate(0.011f);
  EXPECT_EQ(encoder_.QualityTracker().RefreshDeadline(), TimeVal::Now() + TimeVal::FromSeconds(2));
  RequestStats();
  EXPECT_EQ(stats_[0].video_encoder().combined().packet_loss().max(), 2);
}

TEST_F(RtcVideoEncoderControlTest, TheViewersFrameRateLimit) {
  struct Case {
    std::optional<float> fps, legacy;
    double limit;
  };
  // The limit is rounded up and kept within 1 to 500. When both fields are set, the lower legacy
  // value wins here.
  const Case cases[] = {
      {0.2f, {}, 1}, {499.5f, {}, 500}, {{}, 75.0f, 60}, {120.0f, 30.0f, 30}, {900.0f, {}, 500}};
  for (const Case& c : cases) {
    // The limit persists between requests, so each case starts from 60 again.
    encoder_.SetMaxFps(60.0);
    rtcproto::SetDesktopCaptureDisplayMesg request;
    if (c.fps) request.set_max_fps(*c.fps);
    if (c.legacy) request.set_max_fps_legacy(*c.legacy);
    hub_->OnSetDesktopCaptureDisplay(request);
    EXPECT_EQ(encoder_.GetMaxFps(), c.limit);
  }
  RequestStats();
  // SetMaxFps only stores its value, so the resets in the loop add no samples.
  EXPECT_EQ(stats_[0].video_encoder().combined().max_fps().count(), 6u);
}

}  // namespace
}  // namespace zarn
