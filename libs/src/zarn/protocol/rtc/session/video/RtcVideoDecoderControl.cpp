/*
 * Turns each measured decode into a smoothed time for the hub and a raw sample for the next
 * statistics report; StartDecode must come before EndDecode, while ReportDecodeTime can also be
 * fed directly.
 */
#include "zarn/protocol/rtc/session/video/RtcVideoDecoderControl.h"

#include <numeric>

#include "zarn/protocol/messages/StatsSample.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

RtcVideoDecoderControl::RtcVideoDecoderControl(const LogComponentPtr& parent)
    : log_(parent->CreateChild("rtc.vdec_control")) {}

RtcVideoDecoderControl::~RtcVideoDecoderControl() { connections_.DisconnectAll(false); }

void RtcVideoDecoderControl::SetControl(std::shared_ptr<RtcControl> control) {
  // The old hub is disconnected before it is replaced, so its requests stop arriving here; a null
  // control just detaches.
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  connections_.Add(control_->OnRequestStats.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this] { SendDecoderStats(); })));
}

void RtcVideoDecoderControl::EndDecode() {
  stopwatch_.Stop();
  ReportDecodeTime(stopwatch_.Elapsed());
}

void RtcVideoDecoderControl::ReportDecodeTime(const TimeVal& elapsed) {
  if (log_->IsEnabled(Logger::Trace)) {
    log_->Log(Logger::Trace, "Decode time: {}ms", elapsed.ToMilliseconds());
  }
  int64_t d = static_cast<int64_t>(elapsed.TotalMicroseconds()) * 1000;
  recent_[static_cast<size_t>(count_ % 8)] = d;
  ++count_;
  // The first seven decodes are passed on unsmoothed. From the eighth on it is the mean of the
  // last eight: seven of 2 ms and one of 10 ms give 24 / 8 = 3 ms.
  if (count_ >= 8) d = std::accumulate(recent_.begin(), recent_.end(), int64_t{0}) >> 3;
  if (control_) control_->OnDecodeTime(TimeVal::FromMicroseconds(static_cast<uint64_t>(d / 1000)));
  std::lock_guard<std::mutex> lock(mutex_);
  AddStatsSample(&decodeTimes_, static_cast<int64_t>(elapsed.TotalMicroseconds()));
}

void RtcVideoDecoderControl::SendDecoderStats() {
  rtcproto::StatsMesg stats;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no samples nothing is sent.
    if (decodeTimes_.count() == 0) return;
    *stats.mutable_video_decoder()->mutable_decode_time_us() = std::move(decodeTimes_);
    decodeTimes_.Clear();
  }
  if (control_) control_->SendStats(stats);
}

}  // namespace zarn
