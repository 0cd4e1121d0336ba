#include "zarn/protocol/rtc/input/RtcPointerUpdates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "win32/CursorsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/messages/DesktopMessages.h"
#include "zarn/protocol/messages/PointerShape.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

using Update = rtcproto::PointerUpdateMesg;

win32::sim::CursorShape Cursor(uint32_t colour, bool showing = true, win32::POINT at = {0, 0}) {
  win32::sim::CursorShape shape;
  shape.width = 2;
  shape.height = 1;
  shape.hotX = 1;
  shape.argb = {colour, 0x80FF8040};
  shape.showing = showing;
  shape.position = at;
  return shape;
}

class RtcPointerUpdatesTest : public ::testing::Test {
 protected:
  RtcPointerUpdatesTest() {
    win32::sim::SetCursor(Cursor(0xFF0000FF));
    control_->SetRunner(&runner_);
    control_->GetAccessMask().Set(0xffffffffu, false);
    Collect(*control_);
    updates_->SetControl(control_);
    runner_.RunUntilIdle();
  }

  // Keeps every pointer update `control` sends to the viewer.
  void Collect(RtcControl& control) {
    control.OnControlPeerAndEvent.connect([this](const rtcproto::ControlPeerAndEvent& record) {
      if (record.peer_out().desktop_server().has_pointer_update())
        sent_.push_back(record.peer_out().desktop_server().pointer_update());
    });
  }
  void Request(std::optional<bool> shapes, std::optional<std::string> id = {},
               std::optional<bool> positions = {}) {
    rtcproto::ControlPeer message;
    auto* request = message.mutable_desktop_client()->mutable_pointer_updates_request();
    if (shapes) request->set_enabled(*shapes);
    if (id) request->set_image_request_id(*id);
    if (positions) request->set_position_updates(*positions);
    control_->HandlePeerMessage(message);
  }
  void Input(int count, uint64_t everyMs) {
    rtcproto::ControlPeer message;
    message.mutable_desktop_client()->mutable_input();
    for (int i = 0; i < count; ++i) {
      control_->HandlePeerMessage(message);
      runner_.AdvanceMs(everyMs);
    }
  }
  // Picture captures so far (each reads the cursor's bitmaps once).
  static size_t Captures() { return win32::sim::Calls("GetIconInfo").size(); }
  std::vector<Update> TakeSent() { return std::exchange(sent_, {}); }

  win32::sim::ScopedSimRoot root_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "c1");
  std::unique_ptr<RtcPointerUpdates> updates_ = std::make_unique<RtcPointerUpdates>(log_, &runner_);
  std::vector<Update> sent_;
};

TEST_F(RtcPointerUpdatesTest, ShapeUpdatesSendTheIdAndVisibilityOnlyWhenTheyChange) {
  EXPECT_EQ(Captures(), 0u);  // nothing before the viewer asks
  Request(true);
  runner_.RunUntilIdle();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_changed());
  EXPECT_FALSE(sent[0].has_image());
  const std::string id = sent[0].changed().pointer_id();
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(sent[0].changed().has_visible());
  EXPECT_TRUE(sent[0].changed().visible());
  EXPECT_FALSE(sent[0].changed().has_position());

  // The 200 ms poller keeps capturing; an unchanged cursor sends nothing.
  const size_t before = Captures();
  runner_.AdvanceMs(1000);
  EXPECT_EQ(Captures(), before + 5);
  EXPECT_TRUE(TakeSent().empty());

  // Hidden with the same picture: only the visibility.
  win32::sim::SetCursor(Cursor(0xFF0000FF, false));
  runner_.AdvanceMs(200);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].changed().has_pointer_id());
  EXPECT_FALSE(sent[0].changed().visible());

  // Another picture: only its id.
  win32::sim::SetCursor(Cursor(0xFF00FF00, false));
  runner_.AdvanceMs(200);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].changed().pointer_id(), id);
  EXPECT_FALSE(sent[0].changed().has_visible());

  // Off: the poller stops.
  Request(false);
  runner_.RunUntilIdle();
  const size_t off = Captures();
  runner_.AdvanceMs(1000);
  EXPECT_EQ(Captures(), off);
}

TEST_F(RtcPointerUpdatesTest, PositionsAreMappedToTheViewerTruncatedAndSentOnChange) {
  // The viewer's picture shows the desktop at half size.
  rtcproto::DisplayConfigMesg config;
  auto* display = config.add_displays();
  display->set_id("0");
  display->set_flags(1);
  auto* capture = display->mutable_capture_rect();
  capture->set_x(0), capture->set_y(0), capture->set_width(960), capture->set_height(540);
  auto* local = display->mutable_desktop_rect();
  local->set_x(0), local->set_y(0), local->set_width(1920), local->set_height(1080);
  control_->SendDisplayConfigChanged(config);

  // At the point that maps to (0, 0) nothing is sent: the last sent position starts there.
  Request(std::nullopt, std::nullopt, true);
  runner_.AdvanceMs(300);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Captures(), 0u);  // positions only: no picture is read

  win32::sim::SetCursor(Cursor(0xFF0000FF, true, {21, 33}));
  runner_.AdvanceMs(100);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].changed().has_position());
  EXPECT_EQ(sent[0].changed().position().x(), 10);  // 10.5
  EXPECT_EQ(sent[0].changed().position().y(), 16);  // 16.5
  EXPECT_FALSE(sent[0].changed().has_pointer_id());
  EXPECT_FALSE(sent[0].changed().has_visible());
  runner_.AdvanceMs(500);
  EXPECT_TRUE(TakeSent().empty());

  Request(std::nullopt, std::nullopt, false);
  win32::sim::SetCursor(Cursor(0xFF0000FF, true, {500, 500}));
  runner_.AdvanceMs(500);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(RtcPointerUpdatesTest, PictureTravelsOnlyForTheRequestedIdAndEachRequestSendsItAgain) {
  Request(true);
  runner_.RunUntilIdle();
  const std::string id = TakeSent().at(0).changed().pointer_id();

  Request(std::nullopt, id);
  const size_t before = Captures();
  runner_.RunUntilIdle();
  EXPECT_EQ(Captures(), before + 1);  // within one capture
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_image());
  const auto& picture = sent[0].image();
  EXPECT_EQ(picture.pointer_id(), id);
  EXPECT_EQ(picture.hotspot().x(), 1);
  EXPECT_EQ(picture.hotspot().y(), 0);
  EXPECT_EQ(picture.image().size().width(), 2);
  EXPECT_EQ(picture.image().size().height(), 1);
  EXPECT_EQ(picture.image().format(), rtcproto::Image::RGBA);
  EXPECT_EQ(picture.image().scale_percent(), 100u);
  // B, G, R, A bytes, premultiplied: 0xFF0000FF stays, 0x80FF8040 becomes 0x80804020.
  const std::string expected = {'\xFF', 0, 0, '\xFF', 0x20, 0x40, '\x80', '\x80'};
  EXPECT_EQ(picture.image().data(), expected);
  EXPECT_EQ(PointerShapeId(picture.hotspot(), picture.image()), id);

  // Served once; a second request for the same id sends it again.
  runner_.AdvanceMs(400);
  EXPECT_TRUE(TakeSent().empty());
  Request(std::nullopt, id);
  runner_.RunUntilIdle();
  ASSERT_EQ(TakeSent().size(), 1u);

  // An id that never comes back stays pending without a word; shape updates off, a request is
  // still answered by the capture it causes.
  Request(std::nullopt, std::string("12345"));
  runner_.AdvanceMs(400);
  EXPECT_TRUE(TakeSent().empty());
  Request(false, id);
  runner_.RunUntilIdle();
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].image().pointer_id(), id);
}

TEST_F(RtcPointerUpdatesTest, ViewersInputAddsOneDebouncedCaptureOnlyWithControlRights) {
  Request(true);
  runner_.RunUntilIdle();
  TakeSent();
  const size_t start = Captures();  // the request's capture and the poller's first run
  Input(10, 5);                     // ten events within 50 ms
  runner_.AdvanceMs(50);            // t = 100 ms: before the poller's next run at 200 ms
  EXPECT_EQ(Captures(), start + 1);

  runner_.AdvanceMs(100);  // t = 200: the poller
  const size_t polled = Captures();
  control_->GetAccessMask().Set(kAccessView, false);
  Input(10, 5);
  runner_.AdvanceMs(100);  // t = 350
  EXPECT_EQ(Captures(), polled);
}

// The desktop proxy attaches its extension after the viewer asked: the request kept by the
// control still starts the updates.
TEST_F(RtcPointerUpdatesTest, ARequestMadeBeforeTheAttachmentIsActedOn) {
  auto early = std::make_shared<RtcControl>(log_, "c2");
  early->SetRunner(&runner_);
  early->GetAccessMask().Set(0xffffffffu, false);
  Collect(*early);
  rtcproto::ControlPeer message;
  message.mutable_desktop_client()->mutable_pointer_updates_request()->set_enabled(true);
  early->HandlePeerMessage(message);
  runner_.RunUntilIdle();
  EXPECT_TRUE(TakeSent().empty());

  auto late = std::make_unique<RtcPointerUpdates>(log_, &runner_);
  late->SetControl(early);
  runner_.RunUntilIdle();
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].changed().pointer_id().empty());
  EXPECT_TRUE(sent[0].changed().visible());
  late->SetControl(nullptr);
  runner_.RunUntilIdle();
}

TEST_F(RtcPointerUpdatesTest, ReattachingStopsThePollersButKeepsTheViewersChoices) {
  Request(true, std::nullopt, true);
  runner_.RunUntilIdle();
  auto other = std::make_shared<RtcControl>(log_, "c2");
  other->SetRunner(&runner_);
  other->GetAccessMask().Set(0xffffffffu, false);
  Collect(*other);
  updates_->SetControl(other);
  runner_.RunUntilIdle();
  TakeSent();
  const size_t quiet = Captures();
  const size_t positions = win32::sim::Calls("GetCursorInfo").size();
  runner_.AdvanceMs(1000);
  EXPECT_EQ(Captures(), quiet);
  EXPECT_EQ(win32::sim::Calls("GetCursorInfo").size(), positions);

  // Repeating a kept choice starts nothing; changing it does. The first control is let go.
  rtcproto::ControlPeer repeat;
  repeat.mutable_desktop_client()->mutable_pointer_updates_request()->set_enabled(true);
  other->HandlePeerMessage(repeat);
  Request(false);
  runner_.AdvanceMs(1000);
  EXPECT_EQ(Captures(), quiet);
  repeat.mutable_desktop_client()->mutable_pointer_updates_request()->set_enabled(false);
  other->HandlePeerMessage(repeat);
  repeat.mutable_desktop_client()->mutable_pointer_updates_request()->set_enabled(true);
  other->HandlePeerMessage(repeat);
  runner_.AdvanceMs(200);
  EXPECT_GE(Captures(), quiet + 2);

  // Detached, nothing more is captured or sent.
  updates_->SetControl(nullptr);
  runner_.RunUntilIdle();
  updates_.reset();
  const size_t end = Captures();
  runner_.AdvanceMs(1000);
  EXPECT_EQ(Captures(), end);
}

}  // namespace
}  // namespace zarn
