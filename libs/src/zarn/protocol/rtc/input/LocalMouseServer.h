#pragma once

#include <memory>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/control_event.pb.h"
#include "zarn/protocol/rtc/input/LocalMouseControlWin.h"
#include "zarn/protocol/rtc/input/LocalMouseInterface.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// The desktop proxy's end of the local mouse link: carries out the agent's monitor and block
// requests (control event 10) on the process's local mouse, made on the first request, and
// sends the local mouse events back (control event 11) through the control it holds.
class LocalMouseServer : public RtcControlExtension, public sigslot::has_slots<> {
 public:
  explicit LocalMouseServer(const std::shared_ptr<Logger::LogComponent>& log);
  // Unblocks the local mouse before its hook goes.
  ~LocalMouseServer() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  void OnLocalMouseControl(RtcControl* control,
                           const rtcproto::ControlEvent_LocalMouseControlEvent& event);

 private:
  void EnsureLocalMouse();

  std::shared_ptr<Logger::LogComponent> log_;
  std::shared_ptr<RtcControl> control_;
  std::unique_ptr<LocalMouseControlWin> localMouse_;
  // The relay of local mouse events: made with the local mouse, never dropped on re-attaching.
  SignalConnections relay_;
  SignalConnections connections_;
};

// The agent's end of the local mouse link: requests go out as control events, the desktop
// proxy's local mouse events come back on this object's own signal. The local position is the
// last event's, or the cursor's before the first event.
class LocalMouseClient : public LocalMouseInterface, public sigslot::has_slots<> {
 public:
  explicit LocalMouseClient(const std::shared_ptr<Logger::LogComponent>& log);
  ~LocalMouseClient() override;

  void SetControl(std::shared_ptr<RtcControl> control);
  void SetMonitorLocalMouse(bool monitor) override;
  void SetInputBlockType(InputBlockType type) override;
  Point GetLocalMousePosition() override;
  void OnLocalMouseEvent(const rtcproto::MouseEvent& event, bool blocked);

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  std::shared_ptr<RtcControl> control_;
  Point position_;
  bool positionKnown_ = false;  // a local mouse event has come
  SignalConnections connections_;
};

}  // namespace zarn
