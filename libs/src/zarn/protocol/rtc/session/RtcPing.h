#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"

namespace zarn {

class RtcControl;

// Keeps the control channel alive: sends the viewer a ping near every 30-second point of the
// monotonic clock, and ends the session with PingTimeout ("Ping Timeout") when the viewer's own
// pings have stopped for more than 45 s. The timeout is looked at only when the next ping is
// scheduled, so a silent viewer is disconnected between 45 and about 75 s after its last ping.
//
// Held by value by the session and attached through SetControl (not an extension). Runs on the
// control's runner; not locked.
class RtcPing {
 public:
  static constexpr uint64_t kIntervalUs = 30'000'000;
  static constexpr uint64_t kPeerTimeoutUs = 45'000'000;

  explicit RtcPing(const std::shared_ptr<Logger::LogComponent>& parent);
  virtual ~RtcPing();
  RtcPing(const RtcPing&) = delete;
  RtcPing& operator=(const RtcPing&) = delete;

  // Stops, then attaches to `control` (none: stays stopped). Starts pinging at once when the
  // control can already reach the viewer, else on its ControlReady.
  void SetControl(std::shared_ptr<RtcControl> control);
  void OnPeerPing();
  void ScheduleLocalPing();
  void SendLocalPing();
  // Forces the disconnect and answers true once the viewer has been silent past the timeout.
  bool CheckPeerTimeout();
  // Detaches and cancels a pending ping.
  void Stop();

  // The wait from `now` to the next ping: to the next 30-s point strictly after it, or a full
  // 30 s when that point is less than 3 ms away.
  static TimeVal DelayToNextPing(const TimeVal& now);

 private:
  std::shared_ptr<Logger::LogComponent> log_;  // "rtc_ping"
  std::shared_ptr<RtcControl> control_;
  bool pingPending_ = false;
  TimeVal lastPeerPing_;
  TrackedRunner runner_;
  SignalConnections connections_;
};

}  // namespace zarn
