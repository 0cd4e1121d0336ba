/*
 * Runs a delayed task on the control's runner and turns its expiry into a forced disconnect.
 * SetControl must come before SetMaxSessionTimeout, because without a runner the call only logs an
 * error and arms nothing.
 */
#include "zarn/protocol/rtc/session/MaxSessionTimeout.h"

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

MaxSessionTimeout::MaxSessionTimeout(const std::shared_ptr<Logger::LogComponent>& parent)
    : log_(parent->CreateChild("maxsess")), connections_(nullptr, "maxsess") {}

MaxSessionTimeout::~MaxSessionTimeout() = default;

void MaxSessionTimeout::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  runner_.Cancel();
  control_ = std::move(control);
  if (control_) runner_.Reset(control_->GetRunner());
}

void MaxSessionTimeout::SetMaxSessionTimeout(const TimeVal& duration) {
  runner_.Cancel();
  if (!runner_.runner()) {
    log_->Log(Logger::Error, "No control to time the session on");
    return;
  }
  runner_.RunAsync([this] { OnMaxSessionTimeout(); }, duration);
}

void MaxSessionTimeout::OnMaxSessionTimeout() {
  log_->Log(Logger::Info, "Max session timeout");
  if (!control_) return;
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::MaxSessionTimeout);
  error.set_text("Maximum session duration reached");
  // The local copy keeps the control alive through the call even if a subscriber replaces control_
  // while handling the disconnect.
  auto control = control_;
  control->ForceDisconnect(error, error.text());
}

}  // namespace zarn
