/*
 * Links a local mouse in one process to code in another through an RtcControl. The client turns
 * each monitor or block call into a control event with just that field set. The server applies the
 * fields that arrive to a mouse object it makes on demand, and returns that mouse's events through
 * its control. The client stores the position from each event and emits it again on its own
 * signal. Neither end reaches the other until SetControl has given it a control.
 */
#include "zarn/protocol/rtc/input/LocalMouseServer.h"

#include "win32/Windows.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

LocalMouseServer::LocalMouseServer(const std::shared_ptr<Logger::LogComponent>& log)
    : log_(log->CreateChild("localmouse_server")),
      relay_(nullptr, "localmouserelay"),
      connections_(nullptr, "localmouseserver") {}

LocalMouseServer::~LocalMouseServer() {
  if (localMouse_) localMouse_->SetInputBlockType(LocalMouseInterface::NoBlock);
  if (control_) control_->SignalLocalMouseControl.disconnect(this);
  // The relay's callback uses this object and control_, so it is disconnected before either
  // pointer is reset.
  relay_.DisconnectAll(false);
  connections_.DisconnectAll(false);
  control_.reset();
  localMouse_.reset();  // removes the hook, after the unblock posted above
}

void LocalMouseServer::SetControl(std::shared_ptr<RtcControl> control) {
  // Done while control_ still names the old control. Passing the same control again therefore
  // leaves one connection, not two.
  if (control_) control_->SignalLocalMouseControl.disconnect(this);
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  // Events of a local mouse made earlier go to whichever control is held from now on.
  relay_.SetRunner(control_ ? control_->GetRunner() : nullptr);
  if (!control_) return;
  connections_.SetRunner(control_->GetRunner());
  control_->SignalLocalMouseControl.connect(this, &LocalMouseServer::OnLocalMouseControl);
}

void LocalMouseServer::EnsureLocalMouse() {
  // Later requests stop here, so the mouse is connected to the relay once and each event is sent
  // once.
  if (localMouse_) return;
  localMouse_ = std::make_unique<LocalMouseControlWin>(log_);
  relay_.Add(localMouse_->LocalMouseEvent.connect(SignalConnections::AsyncWithLifetimeCheck(
      relay_, [this](const rtcproto::MouseEvent& event, bool blocked) {
        if (control_) control_->SendLocalMouseEvent(event, blocked);
      })));
}

void LocalMouseServer::OnLocalMouseControl(
    RtcControl* control, const rtcproto::ControlEvent_LocalMouseControlEvent& event) {
  EnsureLocalMouse();
  // Presence counts, not the value: a present false stops monitoring, while an absent field leaves
  // it unchanged.
  if (event.has_monitor_local_mouse()) {
    log_->Log(Logger::Trace, "Got control event: monitor local mouse");
    localMouse_->SetMonitorLocalMouse(event.monitor_local_mouse());
    // Reports the position at once, so the client need not wait for the pointer to move. The
    // answer goes to the control that asked.
    if (event.monitor_local_mouse() && control) {
      const LocalMouseInterface::Point at = localMouse_->GetLocalMousePosition();
      rtcproto::MouseEvent mouse;
      mouse.mutable_position()->set_x(at.x);
      mouse.mutable_position()->set_y(at.y);
      control->SendLocalMouseEvent(mouse, false);
    }
  }
  if (event.has_input_block_type()) {
    log_->Log(Logger::Trace, "Got control event: block: {}", event.input_block_type());
    localMouse_->SetInputBlockType(
        static_cast<LocalMouseInterface::InputBlockType>(event.input_block_type()));
  }
}

LocalMouseClient::LocalMouseClient(const std::shared_ptr<Logger::LogComponent>& log)
    : log_(log->CreateChild("localmouse_client")), connections_(nullptr, "unknown") {}

LocalMouseClient::~LocalMouseClient() { connections_.DisconnectAll(false); }

void LocalMouseClient::SetControl(std::shared_ptr<RtcControl> control) {
  // The stored position outlives a change of control; only the subscription is replaced.
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnLocalMouseEvent.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](const rtcproto::MouseEvent& event, bool blocked) {
        OnLocalMouseEvent(event, blocked);
      })));
}

void LocalMouseClient::SetMonitorLocalMouse(bool monitor) {
  log_->Log(Logger::Trace, "Monitor Local mouse: {}", monitor);
  // Without a control the request is dropped, not kept for a later one.
  if (!control_) return;
  rtcproto::ControlEvent_LocalMouseControlEvent event;
  event.set_monitor_local_mouse(monitor);
  control_->SendLocalMouseControl(event);
}

void LocalMouseClient::SetInputBlockType(InputBlockType type) {
  log_->Log(Logger::Trace, "Input block type: {}", static_cast<int>(type));
  if (!control_) return;
  rtcproto::ControlEvent_LocalMouseControlEvent event;
  event.set_input_block_type(type);
  control_->SendLocalMouseControl(event);
}

LocalMouseInterface::Point LocalMouseClient::GetLocalMousePosition() {
  if (positionKnown_) return position_;
  // Before the desktop proxy reported anything, the pointer is where this session shows it.
  win32::POINT cursor{};
  if (win32::GetCursorPos(&cursor))
    return {static_cast<double>(cursor.x), static_cast<double>(cursor.y)};
  return position_;
}

void LocalMouseClient::OnLocalMouseEvent(const rtcproto::MouseEvent& event, bool blocked) {
  log_->Log(Logger::Trace, "Got local mouse event");
  // The fallback loses fractions: 100.7 would arrive as 100.
  if (event.has_position()) {
    position_ = {event.position().x(), event.position().y()};
  } else {
    position_ = {static_cast<double>(event.x()), static_cast<double>(event.y())};
  }
  // Set before the signal, so a slot that asks for the position gets this event's.
  positionKnown_ = true;
  LocalMouseEvent(event, blocked);
}

}  // namespace zarn
