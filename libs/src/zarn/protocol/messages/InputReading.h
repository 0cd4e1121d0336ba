#pragma once

#include <cstdint>
#include <optional>

#include "zarn/protocol/messages/input.pb.h"

namespace zarn {

// How the input receivers read a MouseEvent and a KeyEvent.

struct MouseMovement {
  enum class Kind { None, Relative, Absolute };
  Kind kind = Kind::None;
  double x = 0;  // relative: whole pixels; absolute: display coordinates, fractions kept
  double y = 0;
};

// The first rule that matches: `delta` (rounded), `delta_x` with `delta_y`, `position`, then `x`
// and `y`. Fractional forms win over whole numbers, relative movement over absolute.
MouseMovement ReadMouseMovement(const rtcproto::MouseEvent& event);

// The absolute position: `position` when present, else `x` and `y`.
rtcproto::PointD ReadMousePosition(const rtcproto::MouseEvent& event);

struct MouseButtonChange {
  rtcproto::MouseButton button;
  bool pressed;
};
// Counts only with both `button` and `pressed` present.
std::optional<MouseButtonChange> ReadMouseButton(const rtcproto::MouseEvent& event);

struct MouseWheel {
  int32_t horizontal = 0;  // whole wheel units, as sent (the injector negates it)
  int32_t vertical = 0;
};
// Counts only with both `scroll_x` and `scroll_y` present; each truncated to whole units.
std::optional<MouseWheel> ReadMouseWheel(const rtcproto::MouseEvent& event);

// A pen event: `pointer_kind` pen with `pointer_id` present (whether the desktop proxy may inject
// pens is the caller's decision).
bool IsPenEvent(const rtcproto::MouseEvent& event);

// Pen values as injected: pressure x 1024, rotation in whole degrees, tilt x 90 and y -90 degrees,
// each truncated and held to the pen's range (pressure 0..1024, rotation 0..359, tilt -90..90).
int32_t PenPressure(double pressure);
int32_t PenRotation(double rotation);
int32_t PenTiltX(double tiltX);
int32_t PenTiltY(double tiltY);

struct KeyPress {
  uint32_t usbUsage;
  bool pressed;
};
// Counts only with both `pressed` and `usb_usage` present; the non-US hash key (0x70032) is read
// as backslash (0x70031).
std::optional<KeyPress> ReadKey(const rtcproto::KeyEvent& event);

}  // namespace zarn
