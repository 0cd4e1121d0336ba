/*
 * Partner input messages become Windows input through SendInput. Signals of the attached control
 * reach InjectInputEvent, which moves the thread to the input desktop, resets the idle timer and
 * hands the parts of the message to the mouse, key, text, lock and pinch methods. Those end in
 * SendMouse or SendKey, except for pen events, which go to the pen injector. Typing changes
 * modifiers and puts them back within one call, while a pinch keeps left Ctrl down across calls,
 * tracked in pinchCtrlHeld_, until ReleasePinchCtrl runs.
 */
#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "win32/Desktops.h"
#include "win32/DisplayMetrics.h"
#include "win32/Errors.h"
#include "win32/Input.h"
#include "win32/Power.h"
#include "zarn/base/StringUtils.h"
#include "zarn/config/UpperCaseTable.h"
#include "zarn/protocol/messages/InputReading.h"
#include "zarn/protocol/rtc/input/KeyTables.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

constexpr uint32_t kPress = 1;
constexpr uint32_t kRelease = 2;

constexpr win32::SHORT kNumpadDecimal = 0x006E;
constexpr win32::SHORT kPeriod = 0x00BE;

// Member pointers let one loop serve the three locks; `has` keeps an absent state apart from one
// sent as false.
struct LockKey {
  bool (rtcproto::KeyLockStates::*has)() const;
  bool (rtcproto::KeyLockStates::*wanted)() const;
  win32::WORD virtualKey;
  int32_t scanCode;
};
constexpr LockKey kLockKeys[] = {
    {&rtcproto::KeyLockStates::has_caps_lock, &rtcproto::KeyLockStates::caps_lock,
     win32::VK_CAPITAL, 0x3A},
    {&rtcproto::KeyLockStates::has_num_lock, &rtcproto::KeyLockStates::num_lock, win32::VK_NUMLOCK,
     0x45},
    {&rtcproto::KeyLockStates::has_scroll_lock, &rtcproto::KeyLockStates::scroll_lock,
     win32::VK_SCROLL, 0x46},
};

bool Toggled(win32::WORD virtualKey) { return (win32::GetKeyState(virtualKey) & 1) != 0; }

// The modifier table's bit of left Ctrl.
constexpr uint32_t kLeftCtrlBit = 0x04;

// A viewer's double as a whole number of the input's range: halves away from zero, and values
// beyond the range (or not a number) held at its ends rather than converted undefined.
win32::LONG RoundToLong(double value) {
  // std::clamp would pass a NaN through to the cast. Other values: 1.5 gives 2, -2.5 gives -3.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  return static_cast<win32::LONG>(
      std::clamp(rounded, static_cast<double>(std::numeric_limits<win32::LONG>::min()),
                 static_cast<double>(std::numeric_limits<win32::LONG>::max())));
}

// Toward zero, held to the 32-bit range the same way.
constexpr double kMaxPinchStep = 1200;  // wheel units

// Cuts the fraction off: -119.9 becomes -119, and -3e9 is held at -2^31.
int32_t TruncateToInt(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(value),
                                         static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

RtcInputInjectorWin::RtcInputInjectorWin(const LogComponentPtr& logger)
    : log_(logger->CreateChild("rtc_inject")),
      mapper_(log_),
      desktopSwitcher_(log_),
      localMouse_(log_),
      pen_(log_) {}

RtcInputInjectorWin::~RtcInputInjectorWin() {
  // Signals are cut before the last Ctrl release, which still needs the members and so has to
  // happen in this body.
  connections_.DisconnectAll(true);
  disconnect_all();
  ReleasePinchCtrl();
}

void RtcInputInjectorWin::SetControl(std::shared_ptr<RtcControl> control) {
  // Disconnecting first keeps a control that is set twice from delivering its input twice.
  disconnect_all();
  connections_.DisconnectAll(true);
  // Left Ctrl held for a pinch must not outlive the session that pressed it.
  if (!control) ReleasePinchCtrl();
  mapper_.SetControl(control);
  localMouse_.SetControl(control);
  if (!control) return;
  control->SignalInputInjectorControl.connect(this, &RtcInputInjectorWin::OnInputInjectorControl);
  control->SignalInput.connect(this, &RtcInputInjectorWin::OnInput);
  // This connection is kept in connections_ and not by sigslot, which is why SetControl and the
  // destructor disconnect in two ways.
  connections_.Add(control->OnSessionClosing.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this] { ReleasePinchCtrl(); })));
}

void RtcInputInjectorWin::OnInput(RtcControl*, const rtcproto::InputEvent& event) {
  InjectInputEvent(event);
}

void RtcInputInjectorWin::OnInputInjectorControl(
    RtcControl*, const rtcproto::ControlEvent_InputInjectorControlEvent& event) {
  if (event.has_input()) InjectInputEvent(event.input());
}

void RtcInputInjectorWin::InjectInputEvent(const rtcproto::InputEvent& event) {
  // Must come first: SendInput reaches the desktop that the calling thread is attached to.
  desktopSwitcher_.SwitchToInputDesktop();
  // Without ES_CONTINUOUS the call resets the idle timer just once, so it is repeated for each
  // event.
  win32::SetThreadExecutionState(win32::ES_SYSTEM_REQUIRED);
  if (event.has_mouse()) InjectMouseEvent(event.mouse());
  if (event.has_key()) InjectKeyEvent(event.key());
  if (event.has_text()) InjectTextEvent(event.text());
  if (event.has_key_lock_states()) InjectKeyLockStates(event.key_lock_states());
  if (event.has_gesture() && event.gesture().has_pinch()) InjectPinch(event.gesture().pinch());
}

bool RtcInputInjectorWin::SendMouse(win32::DWORD flags, win32::LONG dx, win32::LONG dy,
                                    win32::DWORD mouseData) {
  win32::INPUT input{};
  input.type = win32::INPUT_MOUSE;
  input.mi.dx = dx;
  input.mi.dy = dy;
  input.mi.mouseData = mouseData;
  input.mi.dwFlags = flags;
  return win32::SendInput(1, &input, sizeof(input)) == 1;
}

void RtcInputInjectorWin::InjectMouseEvent(const rtcproto::MouseEvent& event) {
  log_->Log(Logger::Trace, "Injecting mouse event. Stylus enabled: {}", stylusAllowed_);
  // The pen injector takes a pen event whole; with the stylus disallowed the event goes on as a
  // plain mouse event.
  if (stylusAllowed_ && pen_.IsPenEvent(event)) {
    pen_.Inject(event, mapper_);
    return;
  }
  win32::DWORD flags = 0;
  win32::LONG dx = 0;
  win32::LONG dy = 0;
  // One source of motion wins: the precise delta, then the whole-number pair if both fields are
  // present, then the position. With none of them flags stay 0.
  if (event.has_delta()) {
    dx = RoundToLong(event.delta().x());
    dy = RoundToLong(event.delta().y());
    flags = win32::MOUSEEVENTF_MOVE;
  } else if (event.has_delta_x() && event.has_delta_y()) {
    dx = event.delta_x();
    dy = event.delta_y();
    flags = win32::MOUSEEVENTF_MOVE;
  } else if (event.has_position() || event.has_x() || event.has_y()) {
    const DoublePoint partner =
        event.has_position()
            ? DoublePoint{event.position().x(), event.position().y()}
            : DoublePoint{static_cast<double>(event.x()), static_cast<double>(event.y())};
    const DoublePoint absolute = mapper_.MapToAbsoluteInput(partner);
    dx = RoundToLong(absolute.x);
    dy = RoundToLong(absolute.y);
    // VIRTUALDESK spreads the absolute range 0 to 65535 over all monitors; without it the range
    // would cover the primary one alone.
    flags = win32::MOUSEEVENTF_MOVE | win32::MOUSEEVENTF_VIRTUALDESK | win32::MOUSEEVENTF_ABSOLUTE;
  }

  int32_t wheelX = 0;
  int32_t wheelY = 0;
  if (event.has_scroll_x() && event.has_scroll_y()) {
    wheelX = TruncateToInt(event.scroll_x());
    wheelY = TruncateToInt(event.scroll_y());
  }

  win32::DWORD mouseData = 0;
  bool xButton = false;
  if (event.has_button() && event.has_pressed()) {
    int button = event.button();
    // Windows swaps injected left and right buttons too when the user has swapped them. Swapping
    // beforehand cancels that, so the partner's left click stays a primary click.
    if (win32::GetSystemMetrics(win32::SM_SWAPBUTTON) != 0) {
      if (button == rtcproto::MouseButtonLeft) {
        button = rtcproto::MouseButtonRight;
      } else if (button == rtcproto::MouseButtonRight) {
        button = rtcproto::MouseButtonLeft;
      }
    }
    const bool pressed = event.pressed();
    switch (button) {
      case rtcproto::MouseButtonLeft:
        flags |= pressed ? win32::MOUSEEVENTF_LEFTDOWN : win32::MOUSEEVENTF_LEFTUP;
        break;
      case rtcproto::MouseButtonMiddle:
        flags |= pressed ? win32::MOUSEEVENTF_MIDDLEDOWN : win32::MOUSEEVENTF_MIDDLEUP;
        break;
      case rtcproto::MouseButtonRight:
        flags |= pressed ? win32::MOUSEEVENTF_RIGHTDOWN : win32::MOUSEEVENTF_RIGHTUP;
        break;
      case rtcproto::MouseButtonBack:
      case rtcproto::MouseButtonForward:
        // An X button names itself in mouseData, the field a wheel turn needs as well; xButton
        // makes the wheel go out as an input of its own.
        flags |= pressed ? win32::MOUSEEVENTF_XDOWN : win32::MOUSEEVENTF_XUP;
        mouseData = button == rtcproto::MouseButtonBack ? win32::XBUTTON1 : win32::XBUTTON2;
        xButton = true;
        break;
      case rtcproto::MouseButton7:
      case rtcproto::MouseButton8:
      case rtcproto::MouseButton9:
      case rtcproto::MouseButton10:
      case rtcproto::MouseButton11:
        log_->Log(Logger::Debug, "Dropping unsupported mouse button: {}", button);
        break;
      default:
        log_->Log(Logger::Error, "Dropping mouse button event with unmappable button: {}", button);
        break;
    }
  }
  // Without an X button the wheel rides along: a middle press with 120 gives MIDDLEDOWN | WHEEL
  // and data 120.
  if (wheelY != 0 && !xButton) {
    mouseData = static_cast<win32::DWORD>(wheelY);
    flags |= win32::MOUSEEVENTF_WHEEL;
  }
  if (flags != 0 && !SendMouse(flags, dx, dy, mouseData))
    log_->Log(Logger::Error, "Failed to inject windows event: 0x{:x}", win32::GetLastError());
  if (wheelY != 0 && xButton &&
      !SendMouse(win32::MOUSEEVENTF_WHEEL, 0, 0, static_cast<win32::DWORD>(wheelY)))
    log_->Log(Logger::Error, "Failed to inject windows event (y): 0x{:x}", win32::GetLastError());
  // The horizontal wheel turns the other way round; -2^31 has no 32-bit opposite and is held
  // to 2^31 - 1.
  const auto rightwards = static_cast<int32_t>(
      std::min<int64_t>(-int64_t{wheelX}, std::numeric_limits<int32_t>::max()));
  // The two wheels share mouseData, so the horizontal one is sent apart: scroll_x 120 goes out as
  // -120.
  if (wheelX != 0 &&
      !SendMouse(win32::MOUSEEVENTF_HWHEEL, 0, 0, static_cast<win32::DWORD>(rightwards)))
    log_->Log(Logger::Error, "Failed to inject windows event (x): 0x{:x}", win32::GetLastError());
}

// Scale changes become wheel units under left Ctrl. pinchAccumulator_ carries the part of a unit
// not sent yet, and pinchCtrlHeld_ keeps press and release paired.
void RtcInputInjectorWin::InjectPinch(const rtcproto::GestureEvent_GesturePinch& pinch) {
  const int phase = pinch.has_phase() ? pinch.phase() : 0;
  switch (phase) {
    case rtcproto::GesturePhaseBegin:
      pinchAccumulator_ = 0;
      if (!pinchCtrlHeld_) {
        SendModifiers(kLeftCtrlBit, true);
        pinchCtrlHeld_ = true;
      }
      break;
    case rtcproto::GesturePhaseChange: {
      // A Change can find Ctrl up: no Begin came, or the closing session has released it.
      if (!pinchCtrlHeld_) {
        SendModifiers(kLeftCtrlBit, true);
        pinchCtrlHeld_ = true;
      }
      // One step turns the wheel at most ten notches: a larger one would leave the carry at
      // the wheel's maximum for the rest of the gesture.
      const double step = pinch.scale_delta() * 100;
      // A NaN or infinity would spoil the sum for the rest of the gesture, so such a step is
      // skipped.
      if (std::isfinite(step)) pinchAccumulator_ += std::clamp(step, -kMaxPinchStep, kMaxPinchStep);
      const int32_t units = TruncateToInt(pinchAccumulator_);
      if (units != 0) {
        SendMouse(win32::MOUSEEVENTF_WHEEL, 0, 0, static_cast<win32::DWORD>(units));
        // Keeps the fraction: three steps of 0.004 add up to 1.2, one unit is sent and 0.2 stays.
        pinchAccumulator_ -= units;
      }
      break;
    }
    case rtcproto::GesturePhaseEnd:
      pinchAccumulator_ = 0;
      ReleasePinchCtrl();
      break;
    default:
      break;
  }
}

// Does nothing unless a pinch holds Ctrl, so the gesture's end, a closing session, a null control
// and the destructor can call it in any order.
void RtcInputInjectorWin::ReleasePinchCtrl() {
  if (!pinchCtrlHeld_) return;
  SendModifiers(kLeftCtrlBit, false);
  pinchCtrlHeld_ = false;
}

bool RtcInputInjectorWin::SendKey(win32::DWORD flags, int32_t scanCode, win32::WORD virtualKey) {
  win32::INPUT input{};
  input.type = win32::INPUT_KEYBOARD;
  input.ki.wVk = virtualKey;
  // A UTF-16 unit needs all 16 bits; the mask below would cut 0xD83D down to 0x3D.
  if (flags & win32::KEYEVENTF_UNICODE) {
    input.ki.wScan = static_cast<win32::WORD>(scanCode);
  } else {
    input.ki.wScan = static_cast<win32::WORD>(scanCode & 0xFF);
    // The prefix byte becomes a flag: 0xE04B is sent as 0x4B with KEYEVENTF_EXTENDEDKEY.
    if (scanCode > 0xFF) flags |= win32::KEYEVENTF_EXTENDEDKEY;
  }
  input.ki.dwFlags = flags;
  if (win32::SendInput(1, &input, sizeof(input)) != 1) {
    log_->Log(Logger::Error, "Failed to inject key event: {:#x}", win32::GetLastError());
    return false;
  }
  return true;
}

void RtcInputInjectorWin::SendModifiers(uint32_t mask, bool down) {
  for (const ModifierKeyRow& row : ModifierKeyTable) {
    if (!(mask & row.bit)) continue;
    win32::DWORD flags = win32::KEYEVENTF_SCANCODE;
    if (row.extended) flags |= win32::KEYEVENTF_EXTENDEDKEY;
    if (!down) flags |= win32::KEYEVENTF_KEYUP;
    SendKey(flags, row.scanCode, row.virtualKey);
  }
}

void RtcInputInjectorWin::InjectKeyEvent(const rtcproto::KeyEvent& event) {
  const std::optional<KeyPress> key = ReadKey(event);
  if (!key) return;
  const std::optional<int32_t> scanCode = ScanCodeForUsage(key->usbUsage);
  if (!scanCode) return;
  SendKey(
      key->pressed ? win32::KEYEVENTF_SCANCODE : win32::KEYEVENTF_SCANCODE | win32::KEYEVENTF_KEYUP,
      *scanCode, 0);
}

void RtcInputInjectorWin::InjectTextEvent(const rtcproto::TextEvent& event) {
  if (!event.has_text()) return;
  const std::u16string units = Utf8ToWide(event.text());
  // `pressed` counts for one unit alone; "xy", or an emoji of two units, falls to the loop and
  // ignores it.
  if (units.size() == 1 && event.has_pressed()) {
    InjectCharacter(units[0], event.pressed() ? kPress : kRelease);
    return;
  }
  for (const char16_t unit : units) InjectCharacter(unit, kPress | kRelease);
}

// Finds the character's key and shift state, lifts the modifiers in its way, presses the missing
// ones, sends the key and reverses both changes.
void RtcInputInjectorWin::InjectCharacter(char16_t unit, uint32_t action) {
  // Layouts belong to threads. Without a foreground window the thread id is 0, for which
  // GetKeyboardLayout answers with the calling thread's layout.
  const win32::DWORD thread =
      win32::GetWindowThreadProcessId(win32::GetForegroundWindow(), nullptr);
  const win32::HKL layout = win32::GetKeyboardLayout(thread);
  // The low byte is the virtual key, the high byte the shift state (1 Shift, 2 Ctrl, 4 Alt); -1
  // means no key. On a US layout 'A' gives 0x141.
  win32::SHORT key = win32::VkKeyScanExW(unit, layout);
  const bool hasKey = (key & 0xFF) != 0xFF && ((key >> 8) & 0xFF) != 0xFF;
  if (key == kNumpadDecimal) key = kPeriod;
  const win32::UINT scanCode =
      hasKey ? win32::MapVirtualKeyExW(key & 0xFF, win32::MAPVK_VK_TO_VSC_EX, layout) : 0;

  if (scanCode == 0) {
    // The layout cannot type it: send the character itself.
    if (!(action & kPress)) return;
    // Unicode input passes by the layout and so by Caps Lock, which is applied by hand: 0xE4 (ä)
    // becomes 0xC4 (Ä).
    if (Toggled(win32::VK_CAPITAL)) unit = UnicodeToUpper(unit);
    SendKey(win32::KEYEVENTF_UNICODE, unit, 0);
    // The release follows at once, which is why a release action alone has nothing to send.
    SendKey(win32::KEYEVENTF_UNICODE | win32::KEYEVENTF_KEYUP, unit, 0);
    return;
  }

  uint32_t heldModifiers = 0;
  for (const ModifierKeyRow& row : ModifierKeyTable)
    if (win32::GetAsyncKeyState(row.virtualKey) < 0) heldModifiers |= row.bit;
  uint32_t heldStates = 0;
  for (const ShiftStateRow& row : ShiftStateTable)
    if (heldModifiers & (row.leftBit | row.rightBit)) heldStates |= row.state;
  const uint32_t neededStates = (static_cast<uint32_t>(key) >> 8) & 7;

  uint32_t release = 0;
  uint32_t press = 0;
  // For 'a' under right Shift the state is held but not needed, so both sides enter `release`; for
  // 'A' with nothing held, left Shift enters `press`.
  for (const ShiftStateRow& row : ShiftStateTable) {
    if ((heldStates & row.state) && !(neededStates & row.state))
      release |= row.leftBit | row.rightBit;
    if ((neededStates & row.state) && !(heldStates & row.state)) press |= row.leftBit;
  }
  // Narrows `release` to the sides really held, so that restoring presses right Shift again and
  // not the left one too.
  release &= heldModifiers;
  press &= ~heldModifiers;

  SendModifiers(release, false);
  SendModifiers(press, true);
  const auto virtualKey = static_cast<win32::WORD>(key);
  if (action & kPress)
    SendKey(win32::KEYEVENTF_SCANCODE, static_cast<int32_t>(scanCode), virtualKey);
  // After a press alone the key stays down past this call, though the modifiers are put back at
  // once.
  if (action & kRelease) {
    SendKey(win32::KEYEVENTF_SCANCODE | win32::KEYEVENTF_KEYUP, static_cast<int32_t>(scanCode),
            virtualKey);
  }
  // Give the local keyboard its own modifiers back.
  SendModifiers(press, false);
  SendModifiers(release, true);
}

void RtcInputInjectorWin::InjectKeyLockStates(const rtcproto::KeyLockStates& states) {
  for (const LockKey& lock : kLockKeys) {
    if (!(states.*lock.has)()) continue;
    // A lock key flips its state when pressed, so pressing one that already matches would turn it
    // wrong.
    if ((states.*lock.wanted)() == Toggled(lock.virtualKey)) continue;
    SendKey(win32::KEYEVENTF_SCANCODE, lock.scanCode, lock.virtualKey);
    SendKey(win32::KEYEVENTF_SCANCODE | win32::KEYEVENTF_KEYUP, lock.scanCode, lock.virtualKey);
  }
}

}  // namespace zarn
