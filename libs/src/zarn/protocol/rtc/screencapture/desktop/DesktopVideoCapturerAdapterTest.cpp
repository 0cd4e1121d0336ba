#include "zarn/protocol/rtc/screencapture/desktop/DesktopVideoCapturerAdapter.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "win32/DisplaySim.h"
#include "win32/MessagesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/screencapture/win/testing/CaptureTestSupport.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zrtc/ZrtcSim.h"
#include "zrtc/zrtc.h"

namespace zarn {
namespace {

// The adapter with the real capturer front on stand-in monitors and a real hub; the front, the
// hub and the governor all run on the test's manual runner.
class DesktopVideoCapturerAdapterTest : public ::testing::Test {
 protected:
  DesktopVideoCapturerAdapterTest() {
    Logger::Instance()->SetFilter(nullptr);
    Logger::Instance()->ApplyRegexRules({{std::regex("rtc_dcap.*"), Logger::Debug}});
    // The second monitor is the primary one.
    win32::sim::SetMonitors({{0, 0, 64, 32, false, 60, {}}, {64, 0, 64, 32, true, 60, {}}});
    control_->SetRunner(&runner_);
    control_->GetAccessMask().Set(0xffffffffu, false);
    control_->OnControlPeerAndEvent.connect([this](const rtcproto::ControlPeerAndEvent& record) {
      if (record.peer_out().desktop_server().has_display_config()) ++toViewer_;
      if (record.event().has_display_config_changed()) ++toLocals_;
    });
    adapter_.SetGovernorRunnerForTesting(&runner_);
    adapter_.frameCaptured.connect([this](const cricket::VideoFrame* frame, long long time) {
      frames_.push_back(*static_cast<const BitmapBuffer*>(frame->GetNativeHandle()));
      times_.push_back(time);
      EXPECT_GT(time, 0);
    });
  }
  ~DesktopVideoCapturerAdapterTest() override { Logger::Instance()->SetFilter(filter_); }

  void Attach(double maxFps = 0) {
    adapter_.SetCaptureControl(captureControl_);
    adapter_.SetControl(control_);
    adapter_.SetMaxFPSCap(maxFps);
    adapter_.SetPackedCaptureLayout(false);
  }
  // Runs what the capturer's workers post until `done` holds (up to 20 s of real time).
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
      runner_.AdvanceMs(1);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Screen ids of a composed frame.
  static std::vector<std::string> ScreensOf(const BitmapBuffer& frame) {
    std::vector<std::string> ids;
    auto* storage = dynamic_cast<CompositedScreenCaptureStorage*>(frame.GetStorage().get());
    if (storage)
      for (const auto& [id, screen] : storage->GetScreenFrames()) ids.push_back(id);
    return ids;
  }
  void FromViewer(const rtcproto::SetDesktopCaptureDisplayMesg& capture) {
    rtcproto::ControlPeer peer;
    *peer.mutable_desktop_client()->mutable_set_capture_display() = capture;
    control_->HandlePeerMessage(peer);
  }
  void AllowDisplay(const std::string& id) {
    rtcproto::ControlEvent_DisplayCaptureControlEvent event;
    event.set_display_id(id);
    control_->SendDisplayCaptureControl(event);
  }

  std::shared_ptr<Logger::LogFilter> filter_ = Logger::Instance()->GetFilter();
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::SignallingRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "dp");
  std::shared_ptr<DesktopScreenCaptureControl> captureControl_ =
      std::make_shared<DesktopScreenCaptureControl>(log_);
  std::vector<BitmapBuffer> frames_;
  std::vector<long long> times_;
  int toViewer_ = 0;
  int toLocals_ = 0;
  // Last: destroyed first, while the runner and the hub still exist.
  DesktopVideoCapturerAdapter adapter_{log_, &runner_};
};

TEST_F(DesktopVideoCapturerAdapterTest, RunningCapturesThePrimaryAsI420Bt601Limited) {
  Attach();
  EXPECT_EQ(captureControl_->selectedDisplayId, "1");
  runner_.AdvanceMs(249);
  EXPECT_FALSE(adapter_.IsRunning());  // nothing before the capture control says so
  ASSERT_TRUE(PumpUntil([&] { return !frames_.empty(); })) << [&] {
    std::string all;
    for (const auto& l : logs_->Messages()) all += l + "\n";
    return all;
  }();
  const BitmapBuffer& frame = frames_.front();
  ASSERT_TRUE(frame.GetStorage());
  EXPECT_EQ(frame.GetStorage()->GetPixelFormat(), PixelFormat::I420);
  auto* storage = dynamic_cast<CompositedScreenCaptureStorage*>(frame.GetStorage().get());
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->GetColorSpace().matrix, 6);
  EXPECT_EQ(storage->GetColorSpace().range, 1);
  EXPECT_EQ(ScreensOf(frame), std::vector<std::string>{"1"});
  EXPECT_TRUE(logs_->Contains("Capture control running: true", "rtc_dcap"));
  EXPECT_TRUE(logs_->Contains("Capping Max FPS to: 0", "rtc_dcap"));
  EXPECT_EQ(adapter_.GetRequestedFpsForTesting(), 60.0);

  // Paused: the capturer keeps running, nothing more is sent.
  captureControl_->paused = true;
  captureControl_->EvaluateCaptureState();
  runner_.AdvanceMs(50);
  const size_t sent = frames_.size();
  runner_.AdvanceMs(200);
  EXPECT_EQ(frames_.size(), sent);
  EXPECT_TRUE(adapter_.IsRunning());

  // The capture rate is reported every second on "rtc_dcap_capstat", counting the buffers.
  runner_.AdvanceMs(1000);
  const auto rates = logs_->Messages("rtc_dcap_capstat");
  ASSERT_FALSE(rates.empty());
  EXPECT_EQ(rates.back().rfind("Capture Rate: ", 0), 0u);
  EXPECT_TRUE(std::any_of(rates.begin(), rates.end(), [](const std::string& line) {
    return line.rfind("Capture Rate: 00x", 0) != 0;
  }));
}

// A screen that stands still: its picture goes out whole, and again once a second (a first
// picture the engine could not take yet, or lost, would otherwise be the only one, and a key frame
// is made of the next frame); duplicates the encoder asks for run at the rate, and once it says
// they may stop the once-a-second sends go on.
TEST_F(DesktopVideoCapturerAdapterTest, AStillScreenGoesOutAgainOnceASecond) {
  Attach();
  runner_.AdvanceMs(250);
  ASSERT_TRUE(PumpUntil([&] { return !frames_.empty(); }));
  runner_.AdvanceMs(100);
  size_t sent = frames_.size();
  runner_.AdvanceMs(3000);
  EXPECT_EQ(frames_.size(), sent + 3);
  for (const BitmapBuffer& frame : frames_) {
    EXPECT_EQ(ScreensOf(frame), std::vector<std::string>{"1"});
    EXPECT_EQ(frame.GetVisibleRect(), (Rect{0, 0, 64, 32}));
  }

  rtcproto::ControlEvent report;
  report.mutable_suppress_duplicate_frames()->set_suppress(false);
  control_->DispatchEvent(report, true);
  sent = frames_.size();
  runner_.AdvanceMs(500);
  EXPECT_GE(frames_.size(), sent + 20);

  report.mutable_suppress_duplicate_frames()->set_suppress(true);
  control_->DispatchEvent(report, true);
  runner_.AdvanceMs(100);
  sent = frames_.size();
  runner_.AdvanceMs(2000);
  EXPECT_EQ(frames_.size(), sent + 2);
}

// The engine drops a frame stamped no later than the one before it: sends within one millisecond
// of the library's clock, or after the clock stepped back, still get strictly later stamps.
TEST_F(DesktopVideoCapturerAdapterTest, EverySendIsStampedAfterThePreviousOne) {
  struct HeldClock {
    HeldClock() { zrtc::sim::SetManualClock(5'000'000'000); }
    ~HeldClock() { zrtc::sim::ClearManualClock(); }
  } held;
  const long long start = ZRTC_Clock_GetCurrentNtpTimeMS();
  Attach();
  runner_.AdvanceMs(250);
  ASSERT_TRUE(PumpUntil([&] { return !times_.empty(); }));
  control_->OnSuppressDuplicateFrames(false);  // the still screen is sent again and again
  ASSERT_TRUE(PumpUntil([&] { return times_.size() >= 3; }));
  EXPECT_EQ(times_[0], start);
  for (size_t i = 1; i < times_.size(); ++i) EXPECT_EQ(times_[i], times_[i - 1] + 1) << i;

  // Once the clock is ahead again, the stamps follow it.
  zrtc::sim::SetManualClock(5'001'000'000);
  size_t from = times_.size();
  ASSERT_TRUE(PumpUntil([&] { return times_.size() > from; }));
  EXPECT_EQ(times_[from], start + 1000);

  // A clock stepped back gives no earlier or equal stamp.
  zrtc::sim::SetManualClock(4'000'000'000);
  from = times_.size();
  ASSERT_TRUE(PumpUntil([&] { return times_.size() > from + 1; }));
  for (size_t i = from; i < times_.size(); ++i) EXPECT_GT(times_[i], times_[i - 1]) << i;
}

TEST_F(DesktopVideoCapturerAdapterTest, ViewerRequestsAreHeldToTheAllowedDisplayAndTheCaps) {
  Attach();
  runner_.AdvanceMs(250);
  AllowDisplay("1");
  rtcproto::SetDesktopCaptureDisplayMesg capture;
  capture.set_display_id("0");
  FromViewer(capture);
  EXPECT_TRUE(
      logs_->Contains("Not allowed to change screen id to: 0. Allowed display ids: 1", "rtc_dcap"));
  EXPECT_EQ(captureControl_->selectedDisplayId, "1");

  struct Case {
    std::optional<float> legacy, max;
    double expected;
  };
  const Case cases[] = {
      {std::nullopt, 144.0f, 144.0},  // bounded by the default cap of 500
      {144.0f, std::nullopt, 60.0},   // the legacy field never passes 60
      {0.0f, std::nullopt, 0.01},    {-5.0f, std::nullopt, 0.01},
      {30.0f, 900.0f, 500.0},  // both: field 7 last
  };
  for (const auto& c : cases) {
    rtcproto::SetDesktopCaptureDisplayMesg rate;
    if (c.legacy) rate.set_max_fps_legacy(*c.legacy);
    if (c.max) rate.set_max_fps(*c.max);
    FromViewer(rate);
    EXPECT_NEAR(adapter_.GetRequestedFpsForTesting(), c.expected, 1e-6);
  }
}

TEST_F(DesktopVideoCapturerAdapterTest, PositiveCapSetsTheRateAndBoundsRequests) {
  Attach(30);
  EXPECT_EQ(adapter_.GetRequestedFpsForTesting(), 30.0);
  rtcproto::SetDesktopCaptureDisplayMesg rate;
  rate.set_max_fps(60);
  FromViewer(rate);
  EXPECT_EQ(adapter_.GetRequestedFpsForTesting(), 30.0);
}

TEST_F(DesktopVideoCapturerAdapterTest, DisplayConfigGoesToTheViewerOnlyWhenItChanges) {
  win32::sim::SetMonitors({{1920, 0, 64, 32, true, 60, {}},
                           {0, 0, 64, 32, false, 60, {}},
                           {3840, 0, 64, 32, false, 60, {}},
                           {0, 32, 64, 32, false, 60, {}}});
  Attach();
  runner_.AdvanceMs(250);
  EXPECT_EQ(toViewer_, 1);
  EXPECT_EQ(toLocals_, 1);
  captureControl_->EvaluateCaptureState();
  runner_.RunUntilIdle();
  EXPECT_EQ(toViewer_, 1);
  EXPECT_EQ(toLocals_, 2);

  const auto config = adapter_.BuildDisplayConfig(false);
  std::vector<std::string> order;
  for (const auto& display : config.displays()) order.push_back(display.id());
  EXPECT_EQ(order, (std::vector<std::string>{"1", "3", "0", "2"}));
  EXPECT_EQ(config.current_display_id(), "0");
  EXPECT_EQ(config.displays(2).flags(), 1);
  EXPECT_EQ(config.displays(2).desktop_rect().x(), 1920);
  EXPECT_EQ(config.displays(2).colorspace().type(), rtcproto::Colorspace::Unknown);
  EXPECT_EQ(config.displays(2).second_colorspace().type(), rtcproto::Colorspace::sRGB);

  // Allowing one display narrows what the viewer hears of, not what the processes hear of.
  AllowDisplay("2");
  runner_.RunUntilIdle();
  EXPECT_EQ(adapter_.BuildDisplayConfig(true).displays_size(), 1);
  EXPECT_EQ(adapter_.BuildDisplayConfig(false).displays_size(), 4);
  EXPECT_EQ(toViewer_, 2);
}

TEST_F(DesktopVideoCapturerAdapterTest, AbsentAllowedDisplayGivesNoFramesUntilItAppears) {
  Attach();
  runner_.AdvanceMs(250);
  ASSERT_TRUE(PumpUntil([&] { return !frames_.empty(); }));
  AllowDisplay("vd.0");
  EXPECT_EQ(captureControl_->selectedDisplayId, "vd.0");
  EXPECT_TRUE(logs_->Contains("Could not start screen capture for screen id: vd.0", "rtc_dcap"));
  runner_.AdvanceMs(20);
  frames_.clear();
  runner_.AdvanceMs(300);
  EXPECT_TRUE(frames_.empty());  // never every screen in its place

  win32::sim::SetMonitors({{0, 0, 64, 32, false, 60, {}},
                           {64, 0, 64, 32, true, 60, {}},
                           {128, 0, 64, 32, false, 60, 0}});
  win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, (32 << 16) | 192);
  ASSERT_TRUE(PumpUntil([&] { return !frames_.empty(); }));
  EXPECT_EQ(ScreensOf(frames_.back()), std::vector<std::string>{"vd.0"});
}

// The front restarts by itself when a capturer fails (a display that went away among the
// causes), before the capture control has re-evaluated: restricted to one display, such a
// restart must capture nothing rather than every screen.
TEST_F(DesktopVideoCapturerAdapterTest, AnAllowedDisplayMakesTheFrontsSelectionStrict) {
  Attach();
  runner_.AdvanceMs(250);
  EXPECT_FALSE(adapter_.IsStrictSelectionForTesting());
  AllowDisplay("1");
  EXPECT_TRUE(adapter_.IsStrictSelectionForTesting());
  AllowDisplay("");  // every display allowed again
  EXPECT_FALSE(adapter_.IsStrictSelectionForTesting());
}

TEST_F(DesktopVideoCapturerAdapterTest, SecondControlKeepsTheBuffersFlowing) {
  // Re-attaching replaces the governor: it runs on its own thread here, which its destruction
  // joins, so that nothing it posted outlives it.
  adapter_.SetGovernorRunnerForTesting(nullptr);
  Attach();
  auto second = std::make_shared<RtcControl>(log_, "dp2");
  second->SetRunner(&runner_);
  adapter_.SetControl(second);
  ASSERT_TRUE(PumpUntil([&] { return !frames_.empty(); }));
}

}  // namespace
}  // namespace zarn
