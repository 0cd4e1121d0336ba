#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositorCPU.h"
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

namespace zarn {

// The frame path the software encoders share: bandwidth admission, composition of the capture
// into the held frame on the CPU, the capture statistics, the active-map overlay, the frame
// duration and the hand-over of an encoded image. The codec work between them is the encoder's.
class SoftwareFramePipeline {
 public:
  // The pixel work of a composition; the capture's CPU compositor unless a test gives another.
  using ComposeFunction = std::function<CompositorFrame(
      const std::shared_ptr<CompositedScreenCaptureStorage>& captured, BitmapBuffer& held,
      BitmapStorageFactory& factory, ComposeStats& stats)>;

  // A frame that goes on to the codec: the composed picture (sharing the held frame's storage)
  // and what changed in it, and the bitrate the monitor grants for it, in bits/s.
  struct Admitted {
    BitmapBuffer frame;
    std::vector<Rect> dirtyRects;
    int64_t bitrate = 0;
  };

  SoftwareFramePipeline(const LogComponentPtr& parent, RtcVideoEncoderControl& control,
                        RtcVideoEncoderInterface& encoder);

  // Asks the bandwidth monitor, then composes the frame's capture. Empty when the frame goes no
  // further; `result` then holds the code to return (0 when the monitor dropped it, 3 when
  // nothing was composed), and the drop has been counted and signalled.
  std::optional<Admitted> Admit(const RtcVideoEncoderInterface::RtcEncodeInfo& info,
                                ZRTC_Video_ErrorCode& result);
  // Forgets the held frame (the next composition starts from a new one).
  void Release() { held_ = BitmapBuffer(); }

  // Whether the active map is drawn on the picture instead of given to the codec: the
  // process-wide "activemap_overlay" component at DEBUG or finer.
  static bool OverlayEnabled();
  // The frame's 90 kHz duration at the control's frame-rate limit; a limit below 1 (or not a
  // number) counts as 1.
  uint32_t FrameDuration() const;
  // The trace flow id of the library's request record.
  static uint64_t TraceId(const ZRTC_EncodeInfo& info);

  // Hands an encoded image over: the statistics and monitor first, then OnEncodedFrame.
  void Deliver(RtcVideoEncoderInterface::RtcEncodedFrame frame, bool dirty);
  // An encode that produced no image: counted and signalled as a drop.
  void DropEmpty();

  void SetComposeFunction(ComposeFunction compose) { compose_ = std::move(compose); }

 private:
  RtcVideoEncoderControl& control_;
  RtcVideoEncoderInterface& encoder_;
  CaptureCompositorCPU compositor_;
  CPUMemoryBitmapStorageFactory factory_;
  BitmapBuffer held_;
  ComposeFunction compose_;
};

}  // namespace zarn
