/*
 * Drives the controller through a real control hub on simulated monitors and records the commands
 * it sends back. Viewer messages enter through the hub, so its kept state is exercised along with
 * the signals. Time moves only when a test advances the manual runner, which lets the tests check
 * both sides of the 50 ms delay. Most tests attach first and discard the commands of the initial
 * replay, so that later counts belong to their own requests.
 */
#include "zarn/protocol/rtc/screencapture/desktop/DisplayCaptureController.h"

#include <gtest/gtest.h>

#include <regex>

#include "win32/DisplaySim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

using Commands = rtcproto::ControlEvent_DisplayCaptureControllerCommands;

class DisplayCaptureControllerTest : public ::testing::Test {
 protected:
  DisplayCaptureControllerTest() {
    Logger::Instance()->SetFilter(nullptr);
    // Trace is needed for the "dcc" component because some tests look for messages logged at that
    // level.
    Logger::Instance()->ApplyRegexRules({{std::regex("dcc"), Logger::Trace}});
    // One physical and one virtual display.
    win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 720, false, 60, 0}});
    control_->SetRunner(&runner_);
    control_->GetAccessMask().Set(0xffffffffu, false);
    control_->OnDisplayCaptureControllerCommands.connect(
        [this](const Commands& commands) { sent_.push_back(commands); });
  }
  ~DisplayCaptureControllerTest() override { Logger::Instance()->SetFilter(filter_); }

  // The viewer's capture request as the hub receives it.
  void FromViewer(const rtcproto::SetDesktopCaptureDisplayMesg& capture) {
    rtcproto::ControlPeer peer;
    *peer.mutable_desktop_client()->mutable_set_capture_display() = capture;
    control_->HandlePeerMessage(peer);
  }
  // Names both simulated displays and asks for a size and rate that neither has (1600x900 at 75),
  // so values found in a command can only come from the request.
  static rtcproto::SetDesktopCaptureDisplayMesg SetDisplay(bool updateVirtual) {
    rtcproto::SetDesktopCaptureDisplayMesg capture;
    auto* set = capture.mutable_set_display();
    set->set_update_virtual_displays(updateVirtual);
    for (const char* id : {"0", "vd.0"}) {
      auto* display = set->add_displays();
      display->set_id(id);
      display->mutable_pixel_size()->set_width(1600);
      display->mutable_pixel_size()->set_height(900);
      display->set_refresh_rate(75);
    }
    return capture;
  }
  size_t CountSetDisplays() {
    return size_t(std::count_if(sent_.begin(), sent_.end(),
                                [](const Commands& c) { return c.has_set_display(); }));
  }
  // A command without virtual displays reads as an empty default message here, so set-display
  // commands are not counted.
  size_t CountUpdates() {
    return size_t(std::count_if(sent_.begin(), sent_.end(), [](const Commands& c) {
      return c.virtual_displays().has_update_displays();
    }));
  }
  // Advancing 100 ms lets the replayed set-display go out before the list is cleared; otherwise it
  // would arrive 50 ms into the test and be counted as the test's own.
  void Attach() {
    controller_.SetControl(control_);
    runner_.AdvanceMs(100);
    sent_.clear();
  }

  // Initialized before the constructor body clears the filter, so it holds the previous one for
  // the destructor to restore.
  std::shared_ptr<Logger::LogFilter> filter_ = Logger::Instance()->GetFilter();
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  // The hub and the runner are declared before the controller and so outlive it, as its destructor
  // still disconnects and cancels.
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "dp");
  DisplayCaptureController controller_{log_};
  std::vector<Commands> sent_;
};

TEST_F(DisplayCaptureControllerTest, AttachingReplaysTheKeptState) {
  controller_.GetCaptureControl()->SetEncodingFormat(4);  // the creator's first format
  controller_.SetControl(control_);
  // The virtual-display control goes out at once, even empty; the set-display 50 ms later.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent_[0].virtual_displays().has_virtual_display_control());
  runner_.AdvanceMs(49);
  EXPECT_EQ(CountSetDisplays(), 0u);
  runner_.AdvanceMs(1);
  // The viewer has asked for nothing yet, so this is the empty kept request: the replay sends it
  // all the same.
  EXPECT_EQ(CountSetDisplays(), 1u);
  // Allowed to change: the hub's kept format (i420 until the viewer chose) replaces the first.
  EXPECT_EQ(controller_.GetCaptureControl()->encodingFormat, 1);
}

TEST_F(DisplayCaptureControllerTest, VirtualDisplayUpdatesThenTheDelayedSetDisplay) {
  Attach();
  FromViewer(SetDisplay(true));
  // The update is sent within the viewer's call, before any time passes; the request names two
  // displays but only the virtual one is updated.
  ASSERT_EQ(sent_.size(), 1u);
  const auto& updates = sent_[0].virtual_displays().update_displays();
  ASSERT_EQ(updates.displays_size(), 1);
  EXPECT_EQ(updates.displays(0).display_id(), "vd.0");
  ASSERT_EQ(updates.displays(0).modes_size(), 1);
  EXPECT_EQ(updates.displays(0).modes(0).size().width(), 1600);
  EXPECT_EQ(updates.displays(0).modes(0).refresh_rate(), 75u);
  EXPECT_TRUE(logs_->Contains("Requesting update for 1 displays"));
  runner_.AdvanceMs(49);
  EXPECT_EQ(CountSetDisplays(), 0u);
  runner_.AdvanceMs(1);
  ASSERT_EQ(CountSetDisplays(), 1u);
  // The set-display carries the request whole, with the physical display as well.
  EXPECT_EQ(sent_.back().set_display().set_display().displays_size(), 2);

  // Without the update flag only the set-display follows.
  sent_.clear();
  FromViewer(SetDisplay(false));
  runner_.AdvanceMs(50);
  EXPECT_EQ(CountUpdates(), 0u);
  EXPECT_EQ(CountSetDisplays(), 1u);
}

TEST_F(DisplayCaptureControllerTest, ReconfigurationHoldsTheSetDisplayAndReplaysItAfter) {
  Attach();
  FromViewer(SetDisplay(false));
  // The reconfiguration starts 20 ms into the delay, so the request was accepted and it is the
  // send, due at 50 ms, that has to notice the flag.
  runner_.AdvanceMs(20);
  control_->SendVirtualDisplaysReconfiguration(true);
  runner_.AdvanceMs(100);
  EXPECT_EQ(CountSetDisplays(), 0u);
  EXPECT_TRUE(
      logs_->Contains("Not sending set display because virtual displays are reconfiguring"));
  // A request while reconfiguring is ignored entirely.
  FromViewer(SetDisplay(true));
  runner_.AdvanceMs(100);
  EXPECT_EQ(CountUpdates(), 0u);
  EXPECT_EQ(CountSetDisplays(), 0u);
  // Settled: the last request (the one with the update flag) is processed again.
  control_->SendVirtualDisplaysReconfiguration(false);
  // The hub kept the request although the controller ignored it, and the update goes out at once
  // on the replay, with the set-display again 50 ms behind.
  EXPECT_EQ(CountUpdates(), 1u);
  runner_.AdvanceMs(50);
  ASSERT_EQ(CountSetDisplays(), 1u);
  // The first request had the flag off, so this tells the replay of the latest request from a late
  // send of the first.
  EXPECT_TRUE(sent_.back().set_display().set_display().update_virtual_displays());
}

TEST_F(DisplayCaptureControllerTest, PolicyKeepsTheEncodingFormat) {
  // Has to be set before attaching, since the replay would otherwise replace format 4 with the
  // kept one.
  controller_.allowPixelFormatChange = false;
  controller_.GetCaptureControl()->SetEncodingFormat(4);
  Attach();
  EXPECT_EQ(controller_.GetCaptureControl()->encodingFormat, 4);
  rtcproto::SetDesktopCaptureDisplayMesg capture;
  capture.set_encoding_format(rtcproto::SetDesktopCaptureDisplayMesg::Format_420_8bit);
  capture.set_full_range_color(true);
  FromViewer(capture);
  EXPECT_EQ(controller_.GetCaptureControl()->encodingFormat, 4);
  EXPECT_TRUE(logs_->Contains("Dropping request to change pixel format due to policy", "dcc"));
  // The policy holds back the format alone: the full-range flag of the same message still took
  // effect.
  EXPECT_EQ(controller_.GetCaptureControl()->colorSpace.range, 2);

  // Allowed: the request applies; a message with only the full-range flag changes only that.
  controller_.allowPixelFormatChange = true;
  capture.set_encoding_format(rtcproto::SetDesktopCaptureDisplayMesg::Format_420_10bit);
  FromViewer(capture);
  EXPECT_EQ(controller_.GetCaptureControl()->encodingFormat, 2);
  rtcproto::SetDesktopCaptureDisplayMesg rangeOnly;
  rangeOnly.set_full_range_color(false);
  FromViewer(rangeOnly);
  // The message has no format, and the 10-bit choice stays instead of falling back to the field's
  // default.
  EXPECT_EQ(controller_.GetCaptureControl()->encodingFormat, 2);
  EXPECT_EQ(controller_.GetCaptureControl()->colorSpace.range, 1);
}

TEST_F(DisplayCaptureControllerTest, DelayedSendAfterDetachingSendsNothing) {
  Attach();
  FromViewer(SetDisplay(false));
  // The send is already posted and still comes due within the next 100 ms, but finds no control to
  // send to.
  controller_.SetControl(nullptr);
  runner_.AdvanceMs(100);
  EXPECT_EQ(CountSetDisplays(), 0u);
  // Attaching again works as the first time.
  controller_.SetControl(control_);
  runner_.AdvanceMs(50);
  // The hub kept the request while the controller was detached, so attaching replays it, and
  // exactly once.
  EXPECT_EQ(CountSetDisplays(), 1u);
}

}  // namespace
}  // namespace zarn
