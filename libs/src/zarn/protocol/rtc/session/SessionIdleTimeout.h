#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Ends the session with IdleTimeout ("Idle Timeout") once the viewer has sent no accepted input
// for longer than the limit ("RtcIdleTimeoutSecs"). Only input that passed the input-right check
// counts as activity; the check runs every 5 s, so the disconnect comes at most 5 s after the
// limit, and again at each later check while the limit stays exceeded. Runs on the control's
// runner; not locked.
class SessionIdleTimeout : public RtcControlExtension {
 public:
  static constexpr TimeVal kCheckInterval{5, 0};

  explicit SessionIdleTimeout(const std::shared_ptr<Logger::LogComponent>& parent);
  ~SessionIdleTimeout() override;

  // Restarts the activity clock on the new control.
  void SetControl(std::shared_ptr<RtcControl> control) override;
  // Zero: no limit.
  void SetIdleTimeout(const TimeVal& limit);
  void CheckIdle();

 private:
  std::shared_ptr<Logger::LogComponent> log_;  // "idle"
  TimeVal lastActivity_;
  TimeVal idleLimit_;
  RunnerPoller poller_;
  std::shared_ptr<RtcControl> control_;
  SignalConnections connections_;
};

}  // namespace zarn
