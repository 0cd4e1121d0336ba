#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/messages/stats.pb.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// Gathers the session's statistics once a second: dispatches RequestStats through the control
// (so components in every process of the connection answer), merges the answers that arrive,
// and 250 ms later sends what arrived to the viewer as one StatsMesg. A second without answers
// sends nothing. SessionClosing stops the requests. Runs on the control's runner; not locked.
class StatsBatchedSender : public RtcControlExtension {
 public:
  static constexpr TimeVal kInterval{1, 0};
  static constexpr TimeVal kSendDelay{0, 250000};

  explicit StatsBatchedSender(const std::shared_ptr<Logger::LogComponent>& parent);
  ~StatsBatchedSender() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  // Merges one component's answer into what goes out next.
  void OnStats(const rtcproto::StatsMesg& stats);
  void DoRequestStats();
  void SendBatchedStats();

 private:
  std::shared_ptr<Logger::LogComponent> log_;  // "rtc.stats_batched"
  std::shared_ptr<RtcControl> control_;
  RunnerPoller poller_;
  TrackedRunner runner_;
  rtcproto::StatsMesg pending_;
  SignalConnections connections_;
};

}  // namespace zarn
