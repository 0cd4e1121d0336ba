#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "win32/Input.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/messages/input.pb.h"
#include "zarn/protocol/rtc/input/PartnerCoordinateMapperInterface.h"

namespace zarn {

// Injects a partner's pen strokes as real pen input through a Windows synthetic pointer device,
// with pressure, rotation, tilt, eraser and barrel button, so that ink-aware applications see a
// pen. Pressing the barrel or third button switches to mouse emulation: the pen is lifted out of
// range and the buttons become right (left when the mouse buttons are swapped) and middle
// clicks, released where they were pressed; pen events are then swallowed until the tip is
// lifted and touches again.
//
// Each pointer id has its own state and device. At most kMaxPens are kept: a new id beyond them
// retires the least recently used one and destroys its device, so a partner cannot make the
// host create devices without end. Destruction destroys every device. Used on the input
// injector's thread only; the synthetic pointer functions of "User32.dll" are resolved once per
// process.
class SyntheticPenInjector {
 public:
  static constexpr size_t kMaxPens = 8;

  // Logs on a child "rtc.inject_pen" of `injectorLog`.
  explicit SyntheticPenInjector(const LogComponentPtr& injectorLog);
  ~SyntheticPenInjector();
  SyntheticPenInjector(const SyntheticPenInjector&) = delete;
  SyntheticPenInjector& operator=(const SyntheticPenInjector&) = delete;

  // A pen event (pointer kind pen with a pointer id) on a system with synthetic pointers.
  bool IsPenEvent(const rtcproto::MouseEvent& event);
  // True when the event was injected as pen input or consumed by the mouse emulation.
  bool Inject(const rtcproto::MouseEvent& event, PartnerCoordinateMapperInterface& mapper);

 private:
  struct PenState {
    win32::HSYNTHETICPOINTERDEVICE device = nullptr;
    uint32_t previousButtons = 0;
    uint32_t frameCounter = 0;
    bool inRange = false;
    double residualX = 0;
    double residualY = 0;
    int mode = 0;  // 0 pen, 1 buttons emulated, 2 released and hovering, 3 released, tip down
    bool barrelDown = false;
    bool thirdDown = false;
    win32::POINT barrelPress = {};
    win32::POINT thirdPress = {};
    uint64_t lastUse = 0;
  };

  PenState& TakeState(uint32_t pointerId);
  bool Emulate(PenState& pen, const rtcproto::MouseEvent& event,
               PartnerCoordinateMapperInterface& mapper);
  void SendMouse(win32::DWORD buttonFlag, const win32::POINT& at);

  LogComponentPtr log_;
  std::map<uint32_t, PenState> pens_;
  uint64_t uses_ = 0;
};

// The log texts of a pen frame.
std::string PointerInfoText(const win32::POINTER_INFO& info);
std::string PenInfoText(const win32::POINTER_PEN_INFO& info);

}  // namespace zarn
