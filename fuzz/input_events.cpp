// The input events a viewer sends, as the input receivers read them: movement, position, buttons,
// wheel, pen values and keys.
#include <cmath>
#include <string>

#include "FuzzSupport.h"
#include "zarn/protocol/messages/InputReading.h"

using namespace zarn;
using namespace zarn::fuzz;

// Bit 0 of the first byte picks the message type and the remaining bytes are its protobuf body;
// input that fails to parse ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool key = data[0] & 1;
  const uint8_t* body = data + 1;
  // The size check above keeps this from going negative; a one-byte input gives an empty body.
  const int length = static_cast<int>(size - 1);

  if (key) {
    rtcproto::KeyEvent event;
    if (!event.ParseFromArray(body, length)) return 0;
    // Protobuf getters return a default for an unset field, so a press must come only from an
    // event that carried both.
    if (std::optional<KeyPress> press = ReadKey(event)) {
      FUZZ_CHECK(event.has_pressed() && event.has_usb_usage());
      FUZZ_CHECK(press->usbUsage != 0x70032);
    }
    return 0;
  }

  rtcproto::MouseEvent event;
  if (!event.ParseFromArray(body, length)) return 0;
  const MouseMovement movement = ReadMouseMovement(event);
  if (movement.kind == MouseMovement::Kind::Relative) {
    // Relative movement is in whole pixels.
    FUZZ_CHECK(movement.x == std::trunc(movement.x) && movement.y == std::trunc(movement.y));
  }
  (void)ReadMousePosition(event);
  if (std::optional<MouseButtonChange> button = ReadMouseButton(event))
    FUZZ_CHECK(event.has_button() && event.has_pressed());
  (void)ReadMouseWheel(event);
  // An unset tilt reads as the default message, so it needs no presence check.
  if (IsPenEvent(event)) {
    (void)PenPressure(event.pressure());
    (void)PenRotation(event.rotation());
    (void)PenTiltX(event.tilt().x());
    (void)PenTiltY(event.tilt().y());
  }
  return 0;
}
