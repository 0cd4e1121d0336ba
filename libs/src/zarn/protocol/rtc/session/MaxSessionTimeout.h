#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Ends the session with MaxSessionTimeout ("Maximum session duration reached") once it has
// lasted as long as "RtcMaxSessionDurationSecs", whatever the activity. Armed by
// SetMaxSessionTimeout (again: restarts the count); a new control disarms it. Runs on the
// control's runner; not locked.
class MaxSessionTimeout : public RtcControlExtension {
 public:
  explicit MaxSessionTimeout(const std::shared_ptr<Logger::LogComponent>& parent);
  ~MaxSessionTimeout() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  // Needs a control attached first (its runner carries the expiry).
  void SetMaxSessionTimeout(const TimeVal& duration);
  void OnMaxSessionTimeout();

 private:
  std::shared_ptr<Logger::LogComponent> log_;  // "maxsess"
  TrackedRunner runner_;
  std::shared_ptr<RtcControl> control_;
  SignalConnections connections_;
};

}  // namespace zarn
