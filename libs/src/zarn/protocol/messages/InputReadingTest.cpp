/*
 * Exercises the readers of mouse, pen and key messages by adding fields to a message step by step
 * and reading it again after each change. The steps show which fields must come together and which
 * form takes precedence, so their order matters. The pen conversions are called directly with
 * values inside and beyond their ranges.
 */
#include "zarn/protocol/messages/InputReading.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zarn {
namespace {

using rtcproto::MouseEvent;
using Kind = MouseMovement::Kind;

// Fields are added from the lowest precedence to the highest and never cleared, so each new result
// shows that the later form overrides those still present.
TEST(InputReadingTest, MovementRules) {
  MouseEvent event;
  EXPECT_EQ(ReadMouseMovement(event).kind, Kind::None);
  event.set_x(10);
  EXPECT_EQ(ReadMouseMovement(event).kind, Kind::None);  // x without y
  event.set_y(20);
  auto m = ReadMouseMovement(event);
  EXPECT_EQ(m.kind, Kind::Absolute);
  EXPECT_EQ(m.x, 10);
  event.mutable_position()->set_x(10.5);
  event.mutable_position()->set_y(20.25);
  m = ReadMouseMovement(event);
  EXPECT_EQ(m.kind, Kind::Absolute);
  EXPECT_EQ(m.y, 20.25);
  event.set_delta_x(3);
  EXPECT_EQ(ReadMouseMovement(event).kind, Kind::Absolute);  // delta_x without delta_y
  event.set_delta_y(-4);
  m = ReadMouseMovement(event);
  EXPECT_EQ(m.kind, Kind::Relative);
  EXPECT_EQ(m.y, -4);
  event.mutable_delta()->set_x(1.5);
  event.mutable_delta()->set_y(-2.5);
  m = ReadMouseMovement(event);
  EXPECT_EQ(m.kind, Kind::Relative);
  // Halves round away from zero: 1.5 to 2 and -2.5 to -3.
  EXPECT_EQ(m.x, 2);
  EXPECT_EQ(m.y, -3);

  MouseEvent whole;
  whole.set_x(4);
  EXPECT_EQ(ReadMousePosition(whole).x(), 4);
  EXPECT_EQ(ReadMousePosition(event).x(), 10.5);
}

TEST(InputReadingTest, ButtonsWheelPenAndKeys) {
  MouseEvent event;
  event.set_button(rtcproto::MouseButtonRight);
  EXPECT_FALSE(ReadMouseButton(event));
  // A release is a present false, so presence has to be tested apart from the value.
  event.set_pressed(false);
  ASSERT_TRUE(ReadMouseButton(event));
  EXPECT_EQ(ReadMouseButton(event)->button, rtcproto::MouseButtonRight);

  event.set_scroll_y(240.9f);
  EXPECT_FALSE(ReadMouseWheel(event));  // scroll_y alone injects nothing
  event.set_scroll_x(-120.5f);
  ASSERT_TRUE(ReadMouseWheel(event));
  // Truncated toward zero, not rounded: 240.9 gives 240 and -120.5 gives -120.
  EXPECT_EQ(ReadMouseWheel(event)->vertical, 240);
  EXPECT_EQ(ReadMouseWheel(event)->horizontal, -120);

  event.set_pointer_kind(rtcproto::PointerKindPen);
  EXPECT_FALSE(IsPenEvent(event));  // no pointer_id
  // Id 0 is valid, since only its presence is checked.
  event.set_pointer_id(0);
  EXPECT_TRUE(IsPenEvent(event));
  EXPECT_EQ(PenPressure(0.5), 512);
  EXPECT_EQ(PenRotation(359.9), 359);
  EXPECT_EQ(PenTiltX(0.5), 45);
  EXPECT_EQ(PenTiltY(0.5), -45);
  // Not a number becomes 0 in the saturating conversion, before the clamp.
  EXPECT_EQ(PenPressure(std::nan("")), 0);
  // Beyond the ranges: held.
  EXPECT_EQ(PenPressure(1e30), 1024);
  EXPECT_EQ(PenPressure(-0.5), 0);
  EXPECT_EQ(PenRotation(720), 359);
  EXPECT_EQ(PenRotation(-1), 0);
  EXPECT_EQ(PenTiltX(-1e9), -90);
  EXPECT_EQ(PenTiltX(2), 90);
  EXPECT_EQ(PenTiltY(-2), 90);
  EXPECT_EQ(PenTiltY(1e9), -90);

  rtcproto::KeyEvent key;
  key.set_usb_usage(0x70032);
  EXPECT_FALSE(ReadKey(key));
  key.set_pressed(true);
  ASSERT_TRUE(ReadKey(key));
  EXPECT_EQ(ReadKey(key)->usbUsage, 0x70031u);
  key.set_usb_usage(0x70004);
  EXPECT_EQ(ReadKey(key)->usbUsage, 0x70004u);
}

}  // namespace
}  // namespace zarn
