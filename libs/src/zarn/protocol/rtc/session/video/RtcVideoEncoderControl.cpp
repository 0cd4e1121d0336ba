/*
 * Gathers what happens around each encode and turns it into decisions and statistics.
 * OnEncodeStart and OnEncodeDone bracket one frame; the second feeds the quality tracker and the
 * bandwidth monitor, clears the active map once the picture has converged, and tells the hub
 * whether duplicate frames may be suppressed. Rates, losses, round trips and capture timings
 * arrive through their own calls and pile up as samples under statsMutex_ until the hub asks for
 * them, when they are sent and cleared.
 */
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

#include <mutex>

#include "zarn/protocol/messages/DisplayRequests.h"
#include "zarn/protocol/messages/StatsSample.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

// Whole milliseconds with the rest cut off: 1 s and 2999 us give 1002.
int64_t Milliseconds(const TimeVal& t) {
  return t.seconds * 1000 + static_cast<int64_t>(t.microseconds / 1000);
}

}  // namespace

RtcVideoEncoderControl::RtcVideoEncoderControl(const LogComponentPtr& encoderLog)
    : log_(encoderLog->CreateChild("rtc.venc_control")),
      activeMap_(encoderLog),
      quality_(encoderLog),
      bandwidth_(encoderLog) {}

// The connected callbacks capture this, so they are cut before any member goes away.
RtcVideoEncoderControl::~RtcVideoEncoderControl() { connections_.DisconnectAll(false); }

void RtcVideoEncoderControl::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  connections_.Add(control_->OnRequestStats.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] { OnRequestStats(); })));
  connections_.Add(
      control_->OnSetDesktopCaptureDisplay.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](const rtcproto::SetDesktopCaptureDisplayMesg& request) {
            OnSetDesktopCaptureDisplay(request);
          })));
}

// The target is set again after the reset, so the monitor goes on with the rate last given to
// OnSetRates.
void RtcVideoEncoderControl::ResetBandwidthMonitor() {
  bandwidth_.Reset();
  bandwidth_.SetTargetBps(targetBps_);
}

void RtcVideoEncoderControl::OnSetRates(int64_t targetBps) {
  targetBps_ = targetBps;
  quality_.SetLevel(static_cast<uint32_t>(targetBps));
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // Kilobits count 1024 bits here: a target of 2048000 is recorded as 2000.
    AddStatsSample(encoderStats_.mutable_target_kbps(), targetBps / 1024);
  }
  bandwidth_.SetTargetBps(targetBps);
}

// Loss above 1% counts as a disturbance for duplicate-frame suppression. The sample is the
// fraction scaled to 0-255 and cut to an integer, so 0.5 is stored as 127.
void RtcVideoEncoderControl::OnPacketLossRateUpdate(float fraction) {
  if (fraction > 0.01f) quality_.TouchDupeFrame("packet loss");
  std::lock_guard<std::mutex> lock(statsMutex_);
  AddStatsSample(encoderStats_.mutable_packet_loss(), static_cast<int64_t>(fraction * 255.0f));
}

void RtcVideoEncoderControl::AddRttSample(int64_t rttMs) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  AddStatsSample(encoderStats_.mutable_rtt_ms(), rttMs);
}

// The indexes of the durations do not follow the step numbers: 0 is compose, 1 is step 3, 2 is
// step 2 and 3 is step 5. The ingested and composed counts are reported with the encoder
// statistics, not with these.
void RtcVideoEncoderControl::AddCaptureStats(const CaptureTimingRecord& record) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  AddStatsSample(captureStats_.mutable_capture_step_5_ms(), Milliseconds(record.durations[3]));
  AddStatsSample(captureStats_.mutable_capture_step_3_ms(), Milliseconds(record.durations[1]));
  AddStatsSample(captureStats_.mutable_capture_step_2_ms(), Milliseconds(record.durations[2]));
  AddStatsSample(captureStats_.mutable_compose_ms(), Milliseconds(record.durations[0]));
  ingested_.fetch_add(record.ingested);
  composed_.fetch_add(1);
}

void RtcVideoEncoderControl::OnEncodeStart(uint64_t traceId) {
  if (IsTraceCategoryEnabled(TraceCategory::Encode)) {
    TraceBeginWithFlow(TraceCategory::Encode, "encode", this, traceId);
  }
  // The clock is read after the trace call, which keeps the cost of tracing out of the encode
  // time.
  encodeStart_ = TimeVal::Now();
}

void RtcVideoEncoderControl::OnEncodeDone(uint64_t bytes, int32_t qp, bool dirty) {
  if (IsTraceCategoryEnabled(TraceCategory::Encode)) TraceEnd(TraceCategory::Encode, this);
  encodeEnd_ = TimeVal::Now();
  // The touch for new content comes before OnEncodedQp below, so the tracker knows of the change
  // when it judges this frame.
  if (dirty) quality_.TouchDupeFrame("FBUpdate");

  const uint64_t startUs = encodeStart_.TotalMicroseconds();
  const uint64_t endUs = encodeEnd_.TotalMicroseconds();
  // Guards the unsigned subtraction: if the end is not later than the start, the time is 0 and not
  // a huge number.
  const int64_t encodeUs = endUs > startUs ? static_cast<int64_t>(endUs - startUs) : 0;
  std::unique_lock<std::mutex> lock(statsMutex_);
  AddStatsSample(encoderStats_.mutable_encode_time_us(), encodeUs);
  AddStatsSample(encoderStats_.mutable_frame_bytes(), static_cast<int64_t>(bytes));
  // A QP the codec could not tell says nothing about the quality.
  if (qp >= 0) {
    // Brings codecs with different QP ranges onto 0-63, rounding down. With a scale of 127, a QP
    // of 64 becomes 64 * 63 / 127 = 31. The scale must not be zero.
    const uint32_t normalised = static_cast<uint32_t>(qp) * 63u / quality_.QpScaleForNormalising();
    AddStatsSample(encoderStats_.mutable_qp(), normalised);
  }
  AddStatsSample(encoderStats_.mutable_qp_scale(), 63);
  // The mutex is released before the tracker, the runner and the monitor are called, and taken
  // again only for the last sample.
  lock.unlock();

  const bool converged = quality_.OnEncodedQp(qp);
  // Once converged, no block needs further refinement, so the map starts empty and later changes
  // have to mark their blocks again.
  if (converged) activeMap_.SetAll(0);

  if (control_ && control_->GetRunner() != nullptr) {
    // The task captures this and runs later, so a weak reference to alive_ goes with it to tie it
    // to the lifetime of this object.
    std::weak_ptr<int> alive = alive_;
    control_->GetRunner()->RunAsyncTracked(
        [this, converged] { SendSupressDuplicateFrames(converged); }, alive);
  }

  bandwidth_.OnFrameEncoded(static_cast<int64_t>(bytes));
  lock.lock();
  AddStatsSample(encoderStats_.mutable_allowed_kbps(), bandwidth_.MeasuredBps() / 1024);
  lock.unlock();
  log_->Log(Logger::Debug, "Encode Done: {}ms", encodeUs / 1000);
}

void RtcVideoEncoderControl::SendSupressDuplicateFrames(bool suppress) {
  if (!control_) return;
  rtcproto::ControlEvent event;
  event.mutable_suppress_duplicate_frames()->set_suppress(suppress);
  control_->DispatchEvent(event, true);
}

void RtcVideoEncoderControl::OnSetDesktopCaptureDisplay(
    const rtcproto::SetDesktopCaptureDisplayMesg& request) {
  // The newer field first, then the older one, which wins when both are present.
  if (request.has_max_fps()) {
    // Each field is copied alone into a fresh message, so EncoderFpsLimit cannot mix the two. When
    // it returns no limit, the stored one stays. If both give one, both are sampled but the second
    // store remains.
    rtcproto::SetDesktopCaptureDisplayMesg only;
    only.set_max_fps(request.max_fps());
    if (const auto limit = EncoderFpsLimit(only)) {
      maxFps_.store(*limit);
      log_->Log(Logger::Trace, "MaxFPS: {}", *limit);
      std::lock_guard<std::mutex> lock(statsMutex_);
      AddStatsSample(encoderStats_.mutable_max_fps(), *limit);
    }
  }
  if (request.has_max_fps_legacy()) {
    rtcproto::SetDesktopCaptureDisplayMesg only;
    only.set_max_fps_legacy(request.max_fps_legacy());
    if (const auto limit = EncoderFpsLimit(only)) {
      maxFps_.store(*limit);
      log_->Log(Logger::Trace, "MaxFPS (Legacy): {}", *limit);
      std::lock_guard<std::mutex> lock(statsMutex_);
      AddStatsSample(encoderStats_.mutable_max_fps(), *limit);
    }
  }
}

// Each sender takes statsMutex_ itself, so this must not be called with the mutex held.
void RtcVideoEncoderControl::OnRequestStats() {
  SendEncoderStats();
  SendCaptureStats();
}

void RtcVideoEncoderControl::SendEncoderStats() {
  rtcproto::StatsMesg stats;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    // Reading and zeroing in one step means that no capture is counted twice or lost. A zero count
    // adds no sample, while dropped frames below are sampled even when zero.
    if (const uint64_t ingested = ingested_.exchange(0); ingested != 0) {
      AddStatsSample(encoderStats_.mutable_ingested_captures(), static_cast<int64_t>(ingested));
    }
    if (const uint64_t composed = composed_.exchange(0); composed != 0) {
      AddStatsSample(encoderStats_.mutable_composed_frames(), static_cast<int64_t>(composed));
    }
    AddStatsSample(encoderStats_.mutable_dropped_frames(),
                   static_cast<int64_t>(bandwidth_.TakeDroppedFrames()));
    auto& s = encoderStats_;
    rtcproto::StatsMinMaxAvgInt64* fields[] = {s.mutable_encode_time_us(),
                                               s.mutable_frame_bytes(),
                                               s.mutable_qp(),
                                               s.mutable_qp_scale(),
                                               s.mutable_rtt_ms(),
                                               s.mutable_packet_loss(),
                                               s.mutable_target_kbps(),
                                               s.mutable_max_fps(),
                                               s.mutable_allowed_kbps(),
                                               s.mutable_dropped_frames(),
                                               s.mutable_ingested_captures(),
                                               s.mutable_composed_frames()};
    s.set_report_time_ms(TimeVal::Now().ToMilliseconds());
    *stats.mutable_video_encoder()->mutable_combined() = s;
    // Clearing follows the copy under the same lock, so a sample lands either in this report or in
    // the next. The samples are cleared even when there is no hub to send them to.
    for (auto* field : fields) {
      field->Clear();
      field->set_count(0);
    }
  }
  if (control_) control_->SendStats(stats);
}

void RtcVideoEncoderControl::SendCaptureStats() {
  rtcproto::StatsMesg stats;
  {
    std::lock_guard<std::mutex> lock(statsMutex_);
    auto& s = captureStats_;
    rtcproto::StatsMinMaxAvgInt64* fields[] = {
        s.mutable_capture_step_2_ms(), s.mutable_capture_step_3_ms(), s.mutable_compose_ms(),
        s.mutable_capture_step_5_ms()};
    bool any = false;
    for (auto* field : fields) any = any || field->count() > 0;
    // Filled only when at least one timing has samples, so an idle capture sends no message; the
    // presence of this field carries that result past the lock.
    if (any) *stats.mutable_desktop_capture() = s;
    for (auto* field : fields) {
      field->Clear();
      field->set_count(0);
    }
  }
  if (stats.has_desktop_capture() && control_) control_->SendStats(stats);
}

}  // namespace zarn
