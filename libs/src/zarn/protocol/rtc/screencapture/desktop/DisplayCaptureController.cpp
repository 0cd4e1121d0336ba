/*
 * Routes what the control reports to two outlets: capture settings are set directly on the capture
 * control, while display changes go back out through the same control as controller commands.
 * SetControl has to run first, since it supplies the runner for the signal handlers and the
 * delayed sends, then replays the kept state. A set-display request takes two steps, an immediate
 * mode update for virtual displays and a later command with the whole request. The reconfiguring
 * flag gates both: it is checked when a request arrives and again when its delayed send runs.
 */
#include "zarn/protocol/rtc/screencapture/desktop/DisplayCaptureController.h"

#include "zarn/display/tools/DisplayTools.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

namespace {

using SC = SignalConnections;
using Commands = rtcproto::ControlEvent_DisplayCaptureControllerCommands;

}  // namespace

DisplayCaptureController::DisplayCaptureController(const LogComponentPtr& parent)
    : captureControl_(std::make_shared<DesktopScreenCaptureControl>(parent)),
      log_(parent->CreateChild("dcc")),
      connections_(nullptr, "dcc") {}

DisplayCaptureController::~DisplayCaptureController() {
  // Signals go first, so that no handler can post another delayed send after the cancel; the
  // posted lambda holds a bare this and must not run once the object is gone.
  connections_.DisconnectAll(false);
  delayedSender_.Cancel();
}

void DisplayCaptureController::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  // Detaching returns before the delayed sender is touched, so a send already posted still runs
  // and ends at the control check in SendSetDisplayCommands.
  if (!control_) return;
  // Has to precede the replay at the end, because OnPeerSetDisplayMesg drops a request while the
  // sender has no runner.
  delayedSender_.Reset(control_->GetRunner());
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnVirtualDisplaysReconfiguration.connect(
      SC::SameThreadWithLifetimeCheck(connections_, [this](bool reconfiguring) {
        OnVirtualDisplaysReconfiguration(reconfiguring);
      })));
  connections_.Add(control_->OnSetDesktopCaptureDisplay.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::SetDesktopCaptureDisplayMesg& message) {
        OnSetDesktopCaptureDisplayMesg(message);
      })));
  connections_.Add(control_->OnVirtualDisplayControl.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::VirtualDisplayControlMesg& message) {
        SendVirtualDisplayControl(message);
      })));
  connections_.Add(control_->OnControlStateApplied.connect(
      SC::SameThreadWithLifetimeCheck(connections_, [this] { ApplyControlState(); })));
  ApplyControlState();
}

void DisplayCaptureController::ApplyControlState() {
  if (!control_) return;
  // Copied: the handlers below may dispatch events that change the kept state.
  const auto state = control_->GetKeptState();
  SendVirtualDisplayControl(state.virtual_display_control());
  OnPeerSetDisplayMesg(state.set_display());
  // Unlike a viewer message, the kept state is applied without asking which fields are set, so its
  // defaults also replace values chosen earlier.
  captureControl_->SetRetinaCapture(state.retina());
  captureControl_->SetFullRangeCapture(state.full_range_color());
  captureControl_->SetColorPassthrough(state.color_passthrough());
  if (allowPixelFormatChange) captureControl_->SetEncodingFormat(state.encoding_format());
}

void DisplayCaptureController::SendVirtualDisplayControl(
    const rtcproto::VirtualDisplayControlMesg& message) {
  if (!control_) return;
  Commands commands;
  *commands.mutable_virtual_displays()->mutable_virtual_display_control() = message;
  control_->SendDisplayCaptureControllerCommands(commands);
}

// Applies the fields the message carries and leaves the other settings alone: an absent field
// would read as its default, so without the presence checks a message about color range would also
// reset the encoding format.
void DisplayCaptureController::OnSetDesktopCaptureDisplayMesg(
    const rtcproto::SetDesktopCaptureDisplayMesg& message) {
  if (message.has_set_display()) OnPeerSetDisplayMesg(message.set_display());
  if (message.has_retina()) {
    log_->Log(Logger::Debug, "Got retina capture: {}", message.retina());
    captureControl_->SetRetinaCapture(message.retina());
  }
  if (message.has_full_range_color()) {
    log_->Log(Logger::Debug, "Got full range capture: {}", message.full_range_color());
    captureControl_->SetFullRangeCapture(message.full_range_color());
  }
  if (message.has_color_passthrough()) {
    log_->Log(Logger::Debug, "Got color passthrough: {}", message.color_passthrough());
    captureControl_->SetColorPassthrough(message.color_passthrough());
  }
  if (message.has_encoding_format()) {
    log_->Log(Logger::Debug, "Got encoding format: {}",
              static_cast<int>(message.encoding_format()));
    if (allowPixelFormatChange)
      captureControl_->SetEncodingFormat(message.encoding_format());
    else
      log_->Log(Logger::Info, "Dropping request to change pixel format due to policy");
  }
}

void DisplayCaptureController::OnPeerSetDisplayMesg(const rtcproto::SetDisplayMesg& message) {
  // A request dropped here is not queued; OnVirtualDisplaysReconfiguration later takes the request
  // from the control's kept state instead.
  if (virtualDisplaysReconfiguring_ || !delayedSender_.runner()) return;
  RequestVirtualDisplayUpdates(message);
  // The message is captured by value because the caller's reference need not live until the delay
  // has passed.
  delayedSender_.RunAsync([this, copy = message] { SendSetDisplayCommands(copy); },
                          kSetDisplayDelay);
}

void DisplayCaptureController::SendSetDisplayCommands(const rtcproto::SetDisplayMesg& message) {
  // Checked again because a reconfiguration may have begun during the delay, for example 20 ms
  // after the request with the send due at 50 ms.
  if (virtualDisplaysReconfiguring_) {
    log_->Log(Logger::Trace, "Not sending set display because virtual displays are reconfiguring");
    return;
  }
  // A control detached since the request was made has nobody to send to.
  if (!control_) return;
  Commands commands;
  *commands.mutable_set_display()->mutable_set_display() = message;
  control_->SendDisplayCaptureControllerCommands(commands);
}

// Asks for a new mode for each requested display that is present and virtual; returns whether a
// command was sent. Physical displays are left to the set-display command that follows.
bool DisplayCaptureController::RequestVirtualDisplayUpdates(
    const rtcproto::SetDisplayMesg& message) {
  if (!message.update_virtual_displays() || !control_) return false;
  Commands commands;
  auto* updates = commands.mutable_virtual_displays()->mutable_update_displays();
  for (const auto& display : message.displays()) {
    const auto monitors = DisplayTools::EnumerateMonitors(DisplayTools::GetScreenLogger());
    const MonitorInfo* found = nullptr;
    for (const auto& monitor : monitors)
      if (monitor.id == display.id()) {
        found = &monitor;
        break;
      }
    // With "0" physical and "vd.0" virtual, a request naming both yields one update, for "vd.0";
    // an id that matches no monitor is skipped the same way.
    if (!found || !DisplayTools::IsVirtualDisplayMonitor(found->monitor)) continue;
    auto* update = updates->add_displays();
    update->set_display_id(display.id());
    auto* mode = update->add_modes();
    mode->mutable_size()->set_width(display.pixel_size().width());
    mode->mutable_size()->set_height(display.pixel_size().height());
    // The mode takes a whole number, so any fraction of the rate is cut off, not rounded.
    mode->set_refresh_rate(static_cast<uint32_t>(display.refresh_rate()));
  }
  // Without a matching virtual display no command goes out, rather than one with an empty list.
  if (updates->displays_size() == 0) return false;
  log_->Log(Logger::Trace, "Requesting update for {} displays", updates->displays_size());
  control_->SendDisplayCaptureControllerCommands(commands);
  return true;
}

void DisplayCaptureController::OnVirtualDisplaysReconfiguration(bool reconfiguring) {
  log_->Log(Logger::Info, "Virtual display configuring: {}", reconfiguring);
  // Stored before the replay, which OnPeerSetDisplayMesg would otherwise drop. A start only sets
  // the flag: sends already posted find it when they run.
  virtualDisplaysReconfiguring_ = reconfiguring;
  if (!reconfiguring && control_) OnPeerSetDisplayMesg(control_->GetKeptState().set_display());
}

}  // namespace zarn
