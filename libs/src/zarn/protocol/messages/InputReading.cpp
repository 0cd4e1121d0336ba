/*
 * Turns the optional fields of mouse and key messages into plain values for injection. Presence
 * decides which form of a movement is read and whether a button, wheel or key change counts at
 * all. Numbers from the viewer pass through a saturating conversion before any narrower clamp, so
 * oversized values end at a limit instead of overflowing.
 */
#include "zarn/protocol/messages/InputReading.h"

#include <algorithm>
#include <cmath>

#include "zarn/protocol/messages/SaturatingCast.h"

namespace zarn {

namespace {

constexpr uint32_t kUsageNonUsHash = 0x70032;
constexpr uint32_t kUsageBackslash = 0x70031;

}  // namespace

MouseMovement ReadMouseMovement(const rtcproto::MouseEvent& event) {
  using Kind = MouseMovement::Kind;
  // Rounded to whole pixels with halves away from zero, so 1.5 gives 2 and -2.5 gives -3.
  if (event.has_delta()) {
    return {Kind::Relative, static_cast<double>(SaturatingInt32(std::round(event.delta().x()))),
            static_cast<double>(SaturatingInt32(std::round(event.delta().y())))};
  }
  // Both halves are needed; a lone delta_x falls through to the absolute forms.
  if (event.has_delta_x() && event.has_delta_y()) {
    return {Kind::Relative, static_cast<double>(event.delta_x()),
            static_cast<double>(event.delta_y())};
  }
  if (event.has_position()) return {Kind::Absolute, event.position().x(), event.position().y()};
  if (event.has_x() && event.has_y()) {
    return {Kind::Absolute, static_cast<double>(event.x()), static_cast<double>(event.y())};
  }
  return {};
}

rtcproto::PointD ReadMousePosition(const rtcproto::MouseEvent& event) {
  if (event.has_position()) return event.position();
  // Absent coordinates read as their defaults here, while ReadMouseMovement demands both.
  rtcproto::PointD point;
  point.set_x(event.x());
  point.set_y(event.y());
  return point;
}

std::optional<MouseButtonChange> ReadMouseButton(const rtcproto::MouseEvent& event) {
  if (!event.has_button() || !event.has_pressed()) return std::nullopt;
  return MouseButtonChange{event.button(), event.pressed()};
}

std::optional<MouseWheel> ReadMouseWheel(const rtcproto::MouseEvent& event) {
  if (!event.has_scroll_x() || !event.has_scroll_y()) return std::nullopt;
  return MouseWheel{SaturatingInt32(event.scroll_x()), SaturatingInt32(event.scroll_y())};
}

bool IsPenEvent(const rtcproto::MouseEvent& event) {
  return event.pointer_kind() == rtcproto::PointerKindPen && event.has_pointer_id();
}

// The pen takes only values of its ranges; a viewer's value beyond them is held to the nearest.
int32_t PenPressure(double pressure) {
  // 0.5 gives 512. Saturating first matters because 1e30 has no int32 value to clamp.
  return std::clamp(SaturatingInt32(pressure * 1024), 0, 1024);
}
int32_t PenRotation(double rotation) { return std::clamp(SaturatingInt32(rotation), 0, 359); }
int32_t PenTiltX(double tiltX) { return std::clamp(SaturatingInt32(tiltX * 90), -90, 90); }
// The negative factor flips the direction: 0.5 gives -45, and -2 gives 180, held to 90.
int32_t PenTiltY(double tiltY) { return std::clamp(SaturatingInt32(tiltY * -90), -90, 90); }

std::optional<KeyPress> ReadKey(const rtcproto::KeyEvent& event) {
  if (!event.has_pressed() || !event.has_usb_usage()) return std::nullopt;
  const uint32_t usage = event.usb_usage() == kUsageNonUsHash ? kUsageBackslash : event.usb_usage();
  return KeyPress{usage, event.pressed()};
}

}  // namespace zarn
