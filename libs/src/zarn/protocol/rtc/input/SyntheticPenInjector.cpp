/*
 * Turns pen events into frames for a synthetic pointer device, or into mouse input while the
 * barrel or third button is in play. Inject filters an event through IsPenEvent, fetches the
 * pointer's record with TakeState and offers the event to Emulate first; what Emulate declines
 * becomes a pen frame. The record carries the previous button mask, the range, the rounding
 * remainders and the emulation mode from one event to the next, so the events of a pointer must
 * arrive in order. The mapper supplies local pixels for pen frames and absolute input units for
 * the mouse.
 */
#include "zarn/protocol/rtc/input/SyntheticPenInjector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "win32/DisplayMetrics.h"
#include "win32/Errors.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/protocol/messages/InputReading.h"
#include "zarn/protocol/messages/SaturatingCast.h"

namespace zarn {
namespace {

using CreateDevice = win32::HSYNTHETICPOINTERDEVICE (*)(win32::POINTER_INPUT_TYPE, win32::ULONG,
                                                        win32::POINTER_FEEDBACK_MODE);
using InjectInput = win32::BOOL (*)(win32::HSYNTHETICPOINTERDEVICE, const win32::POINTER_TYPE_INFO*,
                                    win32::UINT32);
using DestroyDevice = void (*)(win32::HSYNTHETICPOINTERDEVICE);

// A pointer is null where the system does not export the function, so each wrapper below tests its
// own before calling.
struct PointerFunctions {
  CreateDevice create;
  InjectInput inject;
  DestroyDevice destroy;
};

// Resolved once per process (a static's initialisation is safe across threads).
const PointerFunctions& Functions() {
  static const PointerFunctions functions{reinterpret_cast<CreateDevice>(LoadSystemLibraryProc(
                                              "CreateSyntheticPointerDevice", u"User32.dll")),
                                          reinterpret_cast<InjectInput>(LoadSystemLibraryProc(
                                              "InjectSyntheticPointerInput", u"User32.dll")),
                                          reinterpret_cast<DestroyDevice>(LoadSystemLibraryProc(
                                              "DestroySyntheticPointerDevice", u"User32.dll"))};
  return functions;
}

win32::HSYNTHETICPOINTERDEVICE CreatePen() {
  if (!Functions().create) {
    // Callers log GetLastError() after a null return; without this they would report whatever an
    // earlier call left behind.
    win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  // Feedback mode 3: the system draws no feedback of its own for the injected pen.
  return Functions().create(win32::PT_PEN, 1, win32::POINTER_FEEDBACK_NONE);
}

bool InjectFrame(win32::HSYNTHETICPOINTERDEVICE device, const win32::POINTER_TYPE_INFO& info) {
  if (!Functions().inject) {
    win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  // The count is 1 because a device from CreatePen is made for one pointer.
  return Functions().inject(device, &info, 1) != win32::FALSE;
}

void DestroyPen(win32::HSYNTHETICPOINTERDEVICE device) {
  if (Functions().destroy) Functions().destroy(device);
}

// The frame starts zeroed, so pen values the caller does not fill stay 0 and penMask marks none of
// them as present. The pen type is needed both in the outer record and in the pointer data inside
// it.
win32::POINTER_TYPE_INFO PenFrame(uint32_t frameId, win32::POINTER_FLAGS flags) {
  win32::POINTER_TYPE_INFO info{};
  info.type = win32::PT_PEN;
  info.penInfo = {};
  info.penInfo.pointerInfo.pointerType = win32::PT_PEN;
  info.penInfo.pointerInfo.frameId = frameId;
  info.penInfo.pointerInfo.historyCount = 1;
  info.penInfo.pointerInfo.pointerFlags = flags;
  return info;
}

DoublePoint PartnerPoint(const rtcproto::MouseEvent& event) {
  const rtcproto::PointD point = ReadMousePosition(event);
  return {point.x(), point.y()};
}

// A whole pixel from a mapped coordinate; a value past the int32 range (or not a number, read as
// 0) is pinned rather than converted with undefined behaviour.
int32_t RoundedPixel(double value) { return SaturatingInt32(std::round(value)); }

// Moves `value` by the remainder of the last position and keeps the new remainder. A remainder
// outside half a pixel only comes from a position that did not fit an integer: it is dropped.
int32_t WithResidual(double value, double& residual) {
  // With a remainder of 0.4, a position of 100.8 becomes 101.2, gives pixel 101 and leaves 0.2.
  // Small hover steps thus add up instead of being rounded away one by one.
  const double wanted = value + residual;
  const int32_t pixel = SaturatingInt32(std::floor(wanted + 0.5));
  residual = wanted - pixel;
  // The comparison is negated so that NaN, which compares false, also resets the remainder;
  // otherwise one bad position would spoil those after it.
  if (!(std::fabs(residual) <= 0.5)) residual = 0;
  return pixel;
}

// Bits of pen_buttons(): a value of 3 is tip and barrel together.
constexpr uint32_t kTip = 0x1;
constexpr uint32_t kBarrel = 0x2;
constexpr uint32_t kThird = 0x4;
// The first two are compared with the event's proximity(), kEraser with its pen_end().
constexpr int kProximityEnter = 1;
constexpr int kProximityLeave = 2;
constexpr int kEraser = 3;

// Coordinates run over the whole virtual desktop, not just the primary monitor. With no button
// flag added, this is a plain move.
constexpr win32::DWORD kAbsoluteMove =
    win32::MOUSEEVENTF_MOVE | win32::MOUSEEVENTF_VIRTUALDESK | win32::MOUSEEVENTF_ABSOLUTE;

struct FlagName {
  uint32_t flag;
  const char* name;
};
// The order here is the order of the names in the log text.
constexpr FlagName kPointerFlagNames[] = {
    {win32::POINTER_FLAG_NEW, "New"},
    {win32::POINTER_FLAG_INRANGE, "InRange"},
    {win32::POINTER_FLAG_INCONTACT, "InContact"},
    {win32::POINTER_FLAG_FIRSTBUTTON, "Button1"},
    {win32::POINTER_FLAG_SECONDBUTTON, "Button2"},
    {win32::POINTER_FLAG_THIRDBUTTON, "Button3"},
    {win32::POINTER_FLAG_FOURTHBUTTON, "Button4"},
    {win32::POINTER_FLAG_PRIMARY, "Primary"},
    {win32::POINTER_FLAG_CONFIDENCE, "Confidence"},
    {win32::POINTER_FLAG_CANCELED, "Cancelled"},
    {win32::POINTER_FLAG_DOWN, "Down"},
    {win32::POINTER_FLAG_UPDATE, "Update"},
    {win32::POINTER_FLAG_UP, "Up"},
    {win32::POINTER_FLAG_WHEEL, "Wheel"},
    {win32::POINTER_FLAG_HWHEEL, "HWheel"},
    {win32::POINTER_FLAG_CAPTURECHANGED, "CaptureChanged"},
    {win32::POINTER_FLAG_HASTRANSFORM, "HasTransform"},
};
// These names bring their own trailing spaces, because PenInfoText joins them with an empty
// separator.
constexpr FlagName kPenFlagNames[] = {{win32::PEN_FLAG_BARREL, "Barrel "},
                                      {win32::PEN_FLAG_INVERTED, "Inverted "},
                                      {win32::PEN_FLAG_ERASER, "Eraser"}};
constexpr FlagName kPenMaskNames[] = {{win32::PEN_MASK_PRESSURE, "Pres "},
                                      {win32::PEN_MASK_ROTATION, "Rot "},
                                      {win32::PEN_MASK_TILT_X, "TiltX "},
                                      {win32::PEN_MASK_TILT_Y, "TiltY"}};

// Bits without a table entry are skipped; the callers print the raw number beside the names, so
// such bits still show. A value of 0 gives an empty text.
template <size_t N>
std::string Names(uint32_t value, const FlagName (&names)[N], const char* separator) {
  std::string text;
  for (const FlagName& name : names) {
    if (!(value & name.flag)) continue;
    if (!text.empty()) text += separator;
    text += name.name;
  }
  return text;
}

std::string Location(const win32::POINT& point) {
  return fmt::format("(X:{} Y:{})", point.x, point.y);
}

}  // namespace

std::string PointerInfoText(const win32::POINTER_INFO& info) {
  return fmt::format(
      "Pointer: Type:{} ID:{} FrameID:{} Flags:{}({}) PL:{} HL:{} PLR:{} HLR:{} Time:{} History:{} "
      "Data:{} States:{} PC:{} ButtonChangeType:{}",
      info.pointerType, info.pointerId, info.frameId, info.pointerFlags,
      Names(info.pointerFlags, kPointerFlagNames, " "), Location(info.ptPixelLocation),
      Location(info.ptHimetricLocation), Location(info.ptPixelLocationRaw),
      Location(info.ptHimetricLocationRaw), info.dwTime, info.historyCount, info.InputData,
      info.dwKeyStates, info.PerformanceCount, info.ButtonChangeType);
}

std::string PenInfoText(const win32::POINTER_PEN_INFO& info) {
  return fmt::format(
      "Pen: ({}) PenFlags:{}({}) Mask:{}({}) Pressure:{} Rotation:{} TiltX:{} TiltY:{}",
      PointerInfoText(info.pointerInfo), info.penFlags, Names(info.penFlags, kPenFlagNames, ""),
      info.penMask, Names(info.penMask, kPenMaskNames, ""), info.pressure, info.rotation,
      info.tiltX, info.tiltY);
}

SyntheticPenInjector::SyntheticPenInjector(const LogComponentPtr& injectorLog)
    : log_(injectorLog->CreateChild("rtc.inject_pen")) {}

SyntheticPenInjector::~SyntheticPenInjector() {
  // A pen that was only emulated as a mouse, or whose device could not be created, has no device
  // to destroy.
  for (auto& [id, pen] : pens_)
    if (pen.device) DestroyPen(pen.device);
  pens_.clear();
}

bool SyntheticPenInjector::IsPenEvent(const rtcproto::MouseEvent& event) {
  // The zarn:: prefix is needed to reach the free function; the bare name would find this member.
  if (!event.has_pointer_kind() || !zarn::IsPenEvent(event)) {
    log_->Log(Logger::Trace, "Not a stylus event, ignoring");
    return false;
  }
  // Support is logged for the first pen event in the process, not once per injector.
  static std::once_flag checked;
  std::call_once(checked, [this] {
    log_->Log(Logger::Debug, "Stylus input supported: {}", Functions().create != nullptr);
  });
  if (Functions().create) {
    log_->Log(Logger::Trace, "Allowing stylus input");
    return true;
  }
  log_->Log(Logger::Trace, "Can not inject stylus input");
  return false;
}

// Finds or creates the pointer's record and marks it as the most recently used. The reference
// survives insertions of other ids, since std::map nodes do not move, but not the retirement of
// its own id.
SyntheticPenInjector::PenState& SyntheticPenInjector::TakeState(uint32_t pointerId) {
  auto it = pens_.find(pointerId);
  if (it == pens_.end()) {
    // Room is made before inserting, so the map never exceeds kMaxPens. An id that returns after
    // being retired starts from a fresh PenState.
    if (pens_.size() >= kMaxPens) {
      const auto oldest = std::min_element(
          pens_.begin(), pens_.end(),
          [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      log_->Log(Logger::Debug, "Retiring stylus {} for stylus {}", oldest->first, pointerId);
      if (oldest->second.device) DestroyPen(oldest->second.device);
      pens_.erase(oldest);
    }
    it = pens_.emplace(pointerId, PenState{}).first;
  }
  // Stamps come from one counter shared by the pens, so no two records tie for oldest.
  it->second.lastUse = ++uses_;
  return it->second;
}

// Takes `at` in absolute input units, not pixels; a buttonFlag of 0 only moves the cursor. Failure
// is logged but not returned, so Emulate's state advances either way.
void SyntheticPenInjector::SendMouse(win32::DWORD buttonFlag, const win32::POINT& at) {
  win32::INPUT input{};
  input.type = win32::INPUT_MOUSE;
  input.mi.dx = at.x;
  input.mi.dy = at.y;
  input.mi.dwFlags = buttonFlag | kAbsoluteMove;
  if (win32::SendInput(1, &input, sizeof(input)) != 1) {
    log_->Log(Logger::Error, "Failed to inject barrel mouse event (flags 0x{:x} at {},{}): 0x{:x}",
              buttonFlag, at.x, at.y, win32::GetLastError());
  }
}

// Returns false when the event belongs to the pen path and true when it was consumed here.
bool SyntheticPenInjector::Emulate(PenState& pen, const rtcproto::MouseEvent& event,
                                   PartnerCoordinateMapperInterface& mapper) {
  const uint32_t buttons = event.pen_buttons();
  const bool leaving = event.has_proximity() && event.proximity() == kProximityLeave;
  // A leaving event counts as having no buttons, so it releases whatever is held even if its mask
  // still has bits set.
  const bool tip = !leaving && (buttons & kTip);
  const bool barrel = !leaving && (buttons & kBarrel);
  const bool third = !leaving && (buttons & kThird);

  bool started = false;
  if (barrel || third) {
    // Only the step out of pen mode has a stroke to end; a new press in mode 2 or 3 does not
    // retract again.
    started = pen.mode == 0;
    pen.mode = 1;
  } else {
    switch (pen.mode) {
      case 0:
        return false;
      // The last emulated button was let go. The event still runs on to the release code below,
      // and mode 3 remembers that the tip stayed down.
      case 1:
        pen.mode = leaving ? 0 : tip ? 3 : 2;
        break;
      case 2:
        // A touch after hovering goes back to the pen: returning here skips the mouse path, and
        // Inject sends the event as a new contact.
        if (tip) {
          pen.mode = 0;
          return false;
        }
        pen.mode = leaving ? 0 : 2;
        break;
      default:
        // Mode 3 lasts while the tip stays down; lifting it gives mode 2, from which the next
        // touch can draw.
        pen.mode = tip ? 3 : leaving ? 0 : 2;
        break;
    }
  }

  const DoublePoint partner = PartnerPoint(event);
  if (started) {
    if (pen.device) {
      // UPDATE alone, without the in-range and in-contact flags, ends the stroke before the mouse
      // button goes down.
      win32::POINTER_TYPE_INFO retract = PenFrame(pen.frameCounter++, win32::POINTER_FLAG_UPDATE);
      const DoublePoint local = mapper.MapToLocal(partner);
      retract.penInfo.pointerInfo.ptPixelLocation = {RoundedPixel(local.x), RoundedPixel(local.y)};
      // The range is cleared only once the frame was accepted, so inRange keeps matching what the
      // system was told.
      if (InjectFrame(pen.device, retract)) {
        pen.inRange = false;
      } else {
        log_->Log(Logger::Error, "Failed to retract synthetic pen: 0x{:x}", win32::GetLastError());
      }
    } else {
      pen.inRange = false;
    }
  }

  const DoublePoint absolute = mapper.MapToAbsoluteInput(partner);
  const win32::POINT position{RoundedPixel(absolute.x), RoundedPixel(absolute.y)};
  // SendInput's flags name physical buttons, which the system then swaps, so the physical left
  // button gives the secondary click when they are swapped.
  const bool swapped = win32::GetSystemMetrics(win32::SM_SWAPBUTTON) != 0;
  const win32::DWORD barrelDownFlag =
      swapped ? win32::MOUSEEVENTF_LEFTDOWN : win32::MOUSEEVENTF_RIGHTDOWN;
  const win32::DWORD barrelUpFlag =
      swapped ? win32::MOUSEEVENTF_LEFTUP : win32::MOUSEEVENTF_RIGHTUP;
  if (barrel && !pen.barrelDown) {
    pen.barrelPress = position;
    SendMouse(barrelDownFlag, position);
    pen.barrelDown = true;
  } else if (!barrel && pen.barrelDown) {
    // Pressed at 200,200 and let go at 400,400, the button goes up at 200,200, which applications
    // see as a click and not a drag.
    SendMouse(barrelUpFlag, pen.barrelPress);
    pen.barrelDown = false;
  }
  if (third && !pen.thirdDown) {
    pen.thirdPress = position;
    SendMouse(win32::MOUSEEVENTF_MIDDLEDOWN, position);
    pen.thirdDown = true;
  } else if (!third && pen.thirdDown) {
    SendMouse(win32::MOUSEEVENTF_MIDDLEUP, pen.thirdPress);
    pen.thirdDown = false;
  }
  // This follows the releases, so the event that lets the last button go also brings the cursor to
  // the pen's current position.
  if (!leaving && !pen.barrelDown && !pen.thirdDown) SendMouse(0, position);
  // Keeping the mask current during emulation makes the next touch compare with the hover before
  // it and count as tip down.
  pen.previousButtons = leaving ? 0 : buttons;
  return true;
}

bool SyntheticPenInjector::Inject(const rtcproto::MouseEvent& event,
                                  PartnerCoordinateMapperInterface& mapper) {
  if (!IsPenEvent(event)) return false;
  PenState& pen = TakeState(event.pointer_id());
  if (Emulate(pen, event, mapper)) return true;

  const DoublePoint local = mapper.MapToLocal(PartnerPoint(event));
  const uint32_t buttons = event.pen_buttons();
  log_->Log(Logger::Trace,
            "Incomming event:Proximity:{} ButtonMask:{} Pressure:{} Rotation:{} TiltX:{} "
            "TItleY:{}, MouseButton:{} MouseButtonDown:{}",
            static_cast<int>(event.proximity()), buttons, event.pressure(), event.rotation(),
            event.tilt().x(), event.tilt().y(), static_cast<int>(event.button()), event.pressed());

  win32::POINTER_FLAGS flags = win32::POINTER_FLAG_PRIMARY | win32::POINTER_FLAG_CONFIDENCE;
  win32::POINTER_TYPE_INFO info = PenFrame(pen.frameCounter++, 0);
  win32::POINTER_PEN_INFO& penInfo = info.penInfo;
  win32::POINTER_INFO& pointer = penInfo.pointerInfo;

  if (event.has_proximity()) {
    if (event.proximity() == kProximityEnter) {
      pen.inRange = true;
      flags |= win32::POINTER_FLAG_NEW;
    } else if (event.proximity() == kProximityLeave) {
      pen.inRange = false;
    }
  }
  const bool tip = buttons & kTip;
  // The tip may touch without an enter event before it. Contact needs range, so the touch itself
  // opens it as a new pointer.
  if (tip && !pen.inRange) {
    pen.inRange = true;
    flags |= win32::POINTER_FLAG_NEW;
  }
  if (pen.inRange) flags |= win32::POINTER_FLAG_INRANGE;

  // The first button whose state changed, tip first, gives the change type.
  static constexpr struct {
    uint32_t bit;
    win32::POINTER_BUTTON_CHANGE_TYPE down, up;
  } kChanges[] = {
      {kTip, win32::POINTER_CHANGE_FIRSTBUTTON_DOWN, win32::POINTER_CHANGE_FIRSTBUTTON_UP},
      {kBarrel, win32::POINTER_CHANGE_SECONDBUTTON_DOWN, win32::POINTER_CHANGE_SECONDBUTTON_UP},
      {kThird, win32::POINTER_CHANGE_THIRDBUTTON_DOWN, win32::POINTER_CHANGE_THIRDBUTTON_UP}};
  win32::POINTER_BUTTON_CHANGE_TYPE change = win32::POINTER_CHANGE_NONE;
  for (const auto& row : kChanges) {
    // XOR keeps the bits that differ from the previous event: 1 after 0 is tip down, 0 after 1 is
    // tip up, 1 after 1 is no change.
    if (!((buttons ^ pen.previousButtons) & row.bit)) continue;
    change = (buttons & row.bit) ? row.down : row.up;
    break;
  }
  pen.previousButtons = buttons;

  // Only tip changes give down and up frames; other button changes travel in an update frame.
  if (change == win32::POINTER_CHANGE_FIRSTBUTTON_DOWN) {
    flags |= win32::POINTER_FLAG_DOWN;
  } else if (change == win32::POINTER_CHANGE_FIRSTBUTTON_UP) {
    flags |= win32::POINTER_FLAG_UP;
  } else {
    flags |= win32::POINTER_FLAG_UPDATE;
  }
  if (tip) {
    flags |= win32::POINTER_FLAG_INCONTACT | win32::POINTER_FLAG_FIRSTBUTTON;
    // Dropping the remainder before the position is computed rounds each contact point on its own;
    // the carry is for hovering.
    pen.residualX = pen.residualY = 0;
  }
  // Emulate takes barrel events unless they leave proximity, so this is reached by a leaving event
  // in pen mode whose mask still has the barrel bit.
  if (buttons & kBarrel) {
    flags = (flags & ~win32::POINTER_FLAG_FIRSTBUTTON) | win32::POINTER_FLAG_SECONDBUTTON;
    if (change == win32::POINTER_CHANGE_FIRSTBUTTON_DOWN)
      change = win32::POINTER_CHANGE_SECONDBUTTON_DOWN;
    if (change == win32::POINTER_CHANGE_FIRSTBUTTON_UP)
      change = win32::POINTER_CHANGE_SECONDBUTTON_UP;
    pen.residualX = pen.residualY = 0;
  }
  if (event.has_pen_end() && event.pen_end() == kEraser) penInfo.penFlags = win32::PEN_FLAG_ERASER;
  pointer.pointerFlags = flags;
  pointer.ButtonChangeType = change;

  win32::POINT at{WithResidual(local.x, pen.residualX), WithResidual(local.y, pen.residualY)};
  // A pen can only touch the screens: a location beyond them is held to their edge.
  const int32_t left = win32::GetSystemMetrics(win32::SM_XVIRTUALSCREEN);
  const int32_t top = win32::GetSystemMetrics(win32::SM_YVIRTUALSCREEN);
  const int32_t width = win32::GetSystemMetrics(win32::SM_CXVIRTUALSCREEN);
  const int32_t height = win32::GetSystemMetrics(win32::SM_CYVIRTUALSCREEN);
  // With an empty virtual screen the upper bound would fall below the lower one, which std::clamp
  // does not allow. The sums use 64 bits because left + width may not fit int32_t. A width of 1920
  // from 0 allows 0 to 1919.
  if (width > 0 && height > 0) {
    at.x = static_cast<int32_t>(std::clamp<int64_t>(at.x, left, int64_t{left} + width - 1));
    at.y = static_cast<int32_t>(std::clamp<int64_t>(at.y, top, int64_t{top} + height - 1));
  }
  pointer.ptPixelLocation = pointer.ptHimetricLocation = at;
  pointer.ptPixelLocationRaw = pointer.ptHimetricLocationRaw = at;

  // The mask tells the system which values are real, so an absent field is left unmarked instead
  // of being sent as zero pressure.
  if (event.has_pressure()) {
    penInfo.penMask |= win32::PEN_MASK_PRESSURE;
    penInfo.pressure = static_cast<win32::UINT32>(PenPressure(event.pressure()));
  }
  if (event.has_rotation()) {
    penInfo.penMask |= win32::PEN_MASK_ROTATION;
    penInfo.rotation = static_cast<win32::UINT32>(PenRotation(event.rotation()));
  }
  if (event.has_tilt()) {
    penInfo.penMask |= win32::PEN_MASK_TILT_X | win32::PEN_MASK_TILT_Y;
    penInfo.tiltX = PenTiltX(event.tilt().x());
    penInfo.tiltY = PenTiltY(event.tilt().y());
  }
  // The check avoids building the long text when trace logging is off.
  if (log_->IsEnabled(Logger::Trace))
    log_->Log(Logger::Trace, "Injecting: PenInfo: {}", PenInfoText(penInfo));

  // The device is made for the first pen frame, so a purely emulated pen has none. After a failure
  // it stays null and the next frame tries again.
  if (!pen.device) {
    pen.device = CreatePen();
    if (!pen.device) {
      log_->Log(Logger::Error, "Could not create synthetic pointer: {:x}", win32::GetLastError());
      return false;
    }
  }
  if (!InjectFrame(pen.device, info)) {
    log_->Log(Logger::Error, "Could not inject pointer input: {}", win32::GetLastError());
    return false;
  }
  return true;
}

}  // namespace zarn
