#pragma once

#include <cstdint>

#include "win32/Types.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/messages/input.pb.h"

namespace zarn {

// Turns a partner's input into Windows input on the desktop proxy's rtc thread. This is its
// keyboard half: physical keys (USB HID usages) are injected by scan code, so that the host's
// active layout reads them as it reads its own keyboard; text is typed through the layout of the
// foreground window's thread, with the modifiers a character needs pressed for it and the
// local ones restored afterwards, and as Unicode characters where the layout has no key. It
// keeps no state between calls: it reads the live keyboard state of its thread's desktop.
// Every call comes from the injector's thread.
class RtcInputInjectorWin {
 public:
  // Logs on a child "rtc_inject" of `logger`.
  explicit RtcInputInjectorWin(const LogComponentPtr& logger);

  // One keyboard input. Unless `flags` hold KEYEVENTF_UNICODE (then `scanCode` is the UTF-16
  // unit), only the low byte of the scan code is sent and a scan code above 0xFF adds
  // KEYEVENTF_EXTENDEDKEY. A failure is logged; callers go on with their remaining inputs.
  bool SendKey(win32::DWORD flags, int32_t scanCode, win32::WORD virtualKey);
  // Presses or releases, by scan code, every modifier key whose bit is in `mask`, in the
  // modifier table's order.
  void SendModifiers(uint32_t mask, bool down);

  // A key event with both `pressed` and `usb_usage`; usages without a scan code are dropped.
  void InjectKeyEvent(const rtcproto::KeyEvent& event);
  // A text event with `text`: a single UTF-16 unit with `pressed` is only pressed or only
  // released, anything else is typed unit by unit (surrogate halves one by one).
  void InjectTextEvent(const rtcproto::TextEvent& event);
  // Types one UTF-16 unit: action bit 1 presses, bit 2 releases.
  void InjectCharacter(char16_t unit, uint32_t action);
  // Presses and releases each lock key whose wanted state is present and differs locally.
  void InjectKeyLockStates(const rtcproto::KeyLockStates& states);

 private:
  LogComponentPtr log_;
};

}  // namespace zarn
