/*
 * Collects statistics in a repeating cycle: a poll dispatches a request, OnStats merges the
 * answers into pending_, and a delayed SendBatchedStats turns them into one peer message.
 * SetControl wires the cycle to a control and can be called again; with null it leaves everything
 * stopped.
 */
#include "zarn/protocol/rtc/session/StatsBatchedSender.h"

#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

StatsBatchedSender::StatsBatchedSender(const std::shared_ptr<Logger::LogComponent>& parent)
    : log_(parent->CreateChild("rtc.stats_batched")), connections_(nullptr, "rtc.stats_batched") {}

StatsBatchedSender::~StatsBatchedSender() { poller_.Stop(); }

void StatsBatchedSender::SetControl(std::shared_ptr<RtcControl> control) {
  // The old subscriptions and timers are ended before control_ changes, so the cycle starts afresh
  // on the new runner.
  connections_.DisconnectAll(false);
  runner_.Cancel();
  poller_.Stop();
  control_ = std::move(control);
  if (!control_) return;
  ThreadRunner* runner = control_->GetRunner();
  connections_.SetRunner(runner);
  connections_.Add(control_->OnLocalStats.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::StatsMesg& stats) { OnStats(stats); })));
  connections_.Add(control_->OnSessionClosing.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] { poller_.Stop(); })));
  poller_.Configure(runner, kInterval, [this] { DoRequestStats(); });
  runner_.Reset(runner);
  poller_.StartWithInitialDelay(kInterval);
}

void StatsBatchedSender::OnStats(const rtcproto::StatsMesg& stats) { pending_.MergeFrom(stats); }

void StatsBatchedSender::DoRequestStats() {
  if (!control_) return;
  rtcproto::ControlEvent request;
  request.mutable_request_stats();
  control_->DispatchEvent(request, true);
  runner_.RunAsync([this] { SendBatchedStats(); }, kSendDelay);
}

void StatsBatchedSender::SendBatchedStats() {
  if (!control_) return;
  // A batch with none of these four parts sends nothing.
  if (!pending_.has_video_encoder() && !pending_.has_desktop_capture() &&
      !pending_.has_video_decoder() && !pending_.has_peer_connection()) {
    return;
  }
  rtcproto::ControlPeer message;
  // The message's stats start out empty, so the swap empties pending_ without copying.
  message.mutable_stats()->Swap(&pending_);
  pending_.Clear();
  control_->SendPeerMessage(message, true);
}

}  // namespace zarn
