/*
 * Runs the steps around a software codec for one captured frame at a time. Admit asks the
 * bandwidth monitor before composing, so a refused frame costs no pixel work, then composes the
 * capture into held_, which lives on between calls until Release replaces it. The encoder encodes
 * what Admit returns and finishes with Deliver for an image or DropEmpty for none, and both report
 * to the control as well as to the encoder.
 */
#include "zarn/protocol/rtc/encoder/SoftwareFramePipeline.h"

#include <cstring>

namespace zarn {

SoftwareFramePipeline::SoftwareFramePipeline(const LogComponentPtr& parent,
                                             RtcVideoEncoderControl& control,
                                             RtcVideoEncoderInterface& encoder)
    : control_(control), encoder_(encoder), compositor_(parent) {}

std::optional<SoftwareFramePipeline::Admitted> SoftwareFramePipeline::Admit(
    const RtcVideoEncoderInterface::RtcEncodeInfo& info, ZRTC_Video_ErrorCode& result) {
  const BandwidthMonitor::Decision decision =
      control_.Bandwidth().NextFrameDecision(info.keyFrameRequested);
  if (decision.drop) {
    control_.Bandwidth().AddDroppedFrame();
    encoder_.OnFrameDropped(ZRTC_DROP_ENCODER);
    result = ZRTC_OK;
    return std::nullopt;
  }
  const auto captured = std::static_pointer_cast<CompositedScreenCaptureStorage>(
      BitmapStorageInterface::FindCompositedStorage(info.bitmap.GetStorage()));
  ComposeStats stats;
  // A function set through SetComposeFunction takes the place of the CPU compositor; an empty one
  // falls back to it. Both get the same held_ and factory_, so the choice changes nothing later
  // on.
  CompositorFrame composed = compose_ ? compose_(captured, held_, factory_, stats)
                                      : compositor_.Compose(captured, held_, factory_, stats);
  if (composed.frame.IsEmpty()) {
    encoder_.OnFrameDropped(ZRTC_DROP_ENCODER);
    result = ZRTC_NO_OUTPUT;
    return std::nullopt;
  }
  // The CPU composition reports only its own duration; the other stages are the hardware
  // compositor's.
  CaptureTimingRecord timing;
  timing.durations[0] = stats.totalTime;
  timing.ingested = stats.ingestCount;
  control_.AddCaptureStats(timing);
  return Admitted{std::move(composed.frame), std::move(composed.dirtyRects), decision.bitrate};
}

bool SoftwareFramePipeline::OverlayEnabled() {
  static const LogComponentPtr overlay =
      Logger::Instance()->CreateComponent("activemap_overlay", {});
  return overlay->IsEnabled(Logger::Debug);
}

uint32_t SoftwareFramePipeline::FrameDuration() const {
  // At 30 fps this gives 90000 / 30 = 3000 ticks, and 0 fps gives 90000. The cast cuts off
  // fractions, so 59.94 fps gives 1501.
  const double fps = control_.GetMaxFps();
  // Written so that NaN takes the floor too.
  return static_cast<uint32_t>(90000.0 / (fps >= 1.0 ? fps : 1.0));
}

uint64_t SoftwareFramePipeline::TraceId(const ZRTC_EncodeInfo& info) {
  uint64_t id = 0;
  // Offset 12 is not a multiple of eight, so the id is copied bytewise rather than read through a
  // uint64_t pointer, which could be misaligned.
  std::memcpy(&id, reinterpret_cast<const uint8_t*>(&info) + 12, sizeof id);
  return id;
}

void SoftwareFramePipeline::Deliver(RtcVideoEncoderInterface::RtcEncodedFrame frame, bool dirty) {
  control_.OnEncodeDone(frame.data.size(), frame.qp, dirty);
  encoder_.OnEncodedFrame(frame);
}

void SoftwareFramePipeline::DropEmpty() {
  control_.Bandwidth().AddDroppedFrame();
  encoder_.OnFrameDropped(ZRTC_DROP_ENCODER);
}

}  // namespace zarn
