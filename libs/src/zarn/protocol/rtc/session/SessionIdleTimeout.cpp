/*
 * Input events stamp a time, and a poller on the control's runner compares that stamp with the
 * limit. Polling needs both a control and a nonzero limit, which may be set in either order;
 * whichever comes second starts it.
 */
#include "zarn/protocol/rtc/session/SessionIdleTimeout.h"

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

SessionIdleTimeout::SessionIdleTimeout(const std::shared_ptr<Logger::LogComponent>& parent)
    : log_(parent->CreateChild("idle")), connections_(nullptr, "idle") {}

SessionIdleTimeout::~SessionIdleTimeout() { poller_.Stop(); }

void SessionIdleTimeout::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  // The poller is tied to the old control's runner, so it stops before that control is let go.
  poller_.Stop();
  control_ = std::move(control);
  if (!control_) return;
  poller_.Configure(control_->GetRunner(), kCheckInterval, [this] { CheckIdle(); });
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnInput.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::InputEvent&) { lastActivity_ = TimeVal::CoarseNow(); })));
  lastActivity_ = TimeVal::Now();
  if (!idleLimit_.IsZero()) {
    poller_.StartWithInitialDelay(kCheckInterval);
  } else {
    poller_.Stop();
  }
}

void SessionIdleTimeout::SetIdleTimeout(const TimeVal& limit) {
  idleLimit_ = limit;
  if (idleLimit_.IsZero()) {
    poller_.Stop();
  } else if (control_) {
    poller_.StartWithInitialDelay(kCheckInterval);
  }
}

void SessionIdleTimeout::CheckIdle() {
  if (idleLimit_.IsZero() || !control_) return;
  const TimeVal elapsed = TimeVal::Until(TimeVal::Now(), lastActivity_);
  // Exactly at the limit is not yet idle: with 60 s, a check at 60 s passes.
  if (elapsed <= idleLimit_) return;
  log_->Log(Logger::Info, "Idle session timeout");
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::IdleTimeout);
  error.set_text("Idle Timeout");
  // The local copy keeps the control alive should the disconnect lead to control_ being replaced.
  auto control = control_;
  control->ForceDisconnect(error, error.text());
}

}  // namespace zarn
