#pragma once

#include <cstdint>
#include <memory>

#include "sigslot/Sigslot.h"
#include "win32/Types.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/control_event.pb.h"
#include "zarn/protocol/messages/desktop.pb.h"
#include "zarn/protocol/messages/input.pb.h"
#include "zarn/protocol/rtc/input/InputDesktopSwitcher.h"
#include "zarn/protocol/rtc/input/LocalMouseServer.h"
#include "zarn/protocol/rtc/input/RtcMapPartnerCordsWin.h"
#include "zarn/protocol/rtc/input/SyntheticPenInjector.h"
#include "zarn/protocol/rtc/session/RtcInputInjector.h"

namespace zarn {

class RtcControl;

// Turns a partner's input into Windows input on the desktop proxy's rtc thread, where the
// control emits it, one event at a time. Before each event the thread follows the input desktop
// and the system's idle timer is reset. Physical keys (USB HID usages) are injected by scan
// code, so that the host's active layout reads them as it reads its own keyboard; text is typed
// through the layout of the foreground window's thread, with the modifiers a character needs
// pressed for it and the local ones restored afterwards, and as Unicode characters where the
// layout has no key. Mouse events become one to three mouse inputs (motion and button, a
// separate wheel when an X button is pressed, the horizontal wheel); pens go to the pen
// injector while the stylus is allowed; a pinch becomes wheel input with left Ctrl held.
//
// The injector owns the session's partner coordinate mapper and its local-mouse server and
// attaches both to the control it is given. Left Ctrl held for a pinch whose end never came is
// released when the control goes, the session closes or the injector is destroyed.
class RtcInputInjectorWin : public RtcInputInjector,
                            public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Logs on a child "rtc_inject" of `logger`.
  explicit RtcInputInjectorWin(const LogComponentPtr& logger);
  ~RtcInputInjectorWin() override;

  // Drops the previous control's signals, hands the control to the mapper and the local-mouse
  // server, then injects the control's input and input-injector events. Keeps no reference.
  void SetControl(std::shared_ptr<RtcControl> control) override;
  void SetStylusAllowed(bool allowed) override { stylusAllowed_ = allowed; }

  void InjectInputEvent(const rtcproto::InputEvent& event);
  void InjectMouseEvent(const rtcproto::MouseEvent& event);
  void InjectPinch(const rtcproto::GestureEvent_GesturePinch& pinch);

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
  void OnInput(RtcControl* control, const rtcproto::InputEvent& event);
  void OnInputInjectorControl(RtcControl* control,
                              const rtcproto::ControlEvent_InputInjectorControlEvent& event);
  void ReleasePinchCtrl();
  bool SendMouse(win32::DWORD flags, win32::LONG dx, win32::LONG dy, win32::DWORD mouseData);

  LogComponentPtr log_;
  RtcMapPartnerCordsWin mapper_;
  InputDesktopSwitcher desktopSwitcher_;
  LocalMouseServer localMouse_;
  SyntheticPenInjector pen_;
  bool stylusAllowed_ = true;
  bool pinchCtrlHeld_ = false;
  double pinchAccumulator_ = 0;
  SignalConnections connections_{nullptr, "rtc_inject"};
};

}  // namespace zarn
