/*
 * Runs a chain of one-shot pings on the control's runner. ScheduleLocalPing checks how long the
 * peer has been silent and posts one delayed SendLocalPing, which sends and then schedules again,
 * so a timeout ends the chain by not scheduling. The fields lastPeerPing_ and pingPending_ carry
 * the state between steps; Stop resets both and cancels the waiting task.
 */
#include "zarn/protocol/rtc/session/RtcPing.h"

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

namespace {
using Slot = SignalConnections;
}  // namespace

RtcPing::RtcPing(const std::shared_ptr<Logger::LogComponent>& parent)
    : log_(parent->CreateChild("rtc_ping")), connections_(nullptr, "rtc_ping") {}

RtcPing::~RtcPing() = default;

void RtcPing::SetControl(std::shared_ptr<RtcControl> control) {
  // Comes first so that the connections to the old control are dropped before the runner and the
  // connections move to the new one.
  Stop();
  if (!control) return;
  control_ = std::move(control);
  runner_.Reset(control_->GetRunner());
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnPing.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::PingMesg&) { OnPeerPing(); })));
  connections_.Add(
      control_->OnControlReady.connect(Slot::SameThreadWithLifetimeCheck(connections_, [this] {
        // Set before scheduling, which checks the timeout first: the zero time left by Stop would
        // count as a long silence and could force a disconnect at once.
        lastPeerPing_ = TimeVal::Now();
        ScheduleLocalPing();
      })));
  connections_.Add(control_->OnSessionClosing.connect(
      Slot::SameThreadWithLifetimeCheck(connections_, [this] { Stop(); })));
  if (control_->CanSendPeerMessage()) {
    lastPeerPing_ = TimeVal::Now();
    ScheduleLocalPing();
  }
}

void RtcPing::OnPeerPing() {
  log_->Log(Logger::Debug, "Peer Ping");
  lastPeerPing_ = TimeVal::CoarseNow();
}

TimeVal RtcPing::DelayToNextPing(const TimeVal& now) {
  const uint64_t nowNs = static_cast<uint64_t>(now.seconds) * 1'000'000'000ull +
                         static_cast<uint64_t>(now.microseconds) * 1000ull;
  constexpr uint64_t kIntervalNs = kIntervalUs * 1000ull;
  // At 1032.5 s the remainder is 12.5 s, so the point is 1050 s and the wait 17.5 s. On a point
  // the remainder is 0 and the wait a full 30 s.
  const uint64_t boundaryNs = nowNs - nowNs % kIntervalNs + kIntervalNs;
  TimeVal delay = TimeVal::FromMicroseconds((boundaryNs - nowNs) / 1000ull);
  if (delay.ToMilliseconds() <= 2) delay = TimeVal::FromMicroseconds(kIntervalUs);
  return delay;
}

void RtcPing::ScheduleLocalPing() {
  if (CheckPeerTimeout()) return;
  if (pingPending_) return;
  const TimeVal delay = DelayToNextPing(TimeVal::Now());
  log_->Log(Logger::Debug, "Scheduling next ping: {}sec:{}usec - {}msec", delay.seconds,
            delay.microseconds, delay.ToMilliseconds());
  runner_.RunAsync([this] { SendLocalPing(); }, delay);
  pingPending_ = true;
}

void RtcPing::SendLocalPing() {
  log_->Log(Logger::Debug, "Sending local ping");
  if (control_) {
    rtcproto::ControlPeer ping;
    ping.mutable_ping();
    control_->SendPeerMessage(ping, true);
  }
  // Cleared before rescheduling; left set, it would make ScheduleLocalPing return early and the
  // chain would end.
  pingPending_ = false;
  ScheduleLocalPing();
}

bool RtcPing::CheckPeerTimeout() {
  const TimeVal deadline = lastPeerPing_ + TimeVal::FromMicroseconds(kPeerTimeoutUs);
  if (TimeVal::Now() <= deadline) return false;
  log_->Log(Logger::Error, "Ping timeout from peer - disconnecting");
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::PingTimeout);
  error.set_text("Ping Timeout");
  // Held: the disconnect's receivers may detach this component.
  if (auto control = control_) control->ForceDisconnect(error, error.text());
  return true;
}

void RtcPing::Stop() {
  if (control_) {
    connections_.DisconnectAll(false);
    control_.reset();
  }
  pingPending_ = false;
  lastPeerPing_ = TimeVal();
  runner_.Cancel();
}

}  // namespace zarn
