/*
 * Pairs a reference-counted pixel buffer with the timing and rotation of one frame. Copying a
 * frame shares the pixels but duplicates the rest, so a setter changes only the copy it is called
 * on.
 */
#pragma once

#include <cstdint>

#include "rtc/ScopedRefPtr.h"
#include "webrtc/VideoFrameBuffer.h"
#include "webrtc/VideoRotation.h"

namespace webrtc {

// A frame as encoders and decoders see it: the shared buffer, its RTP timestamp (90 kHz) and
// render and NTP times in milliseconds.
class VideoFrame {
 public:
  VideoFrame() = default;
  // Leaves the NTP time at 0 until set_ntp_time_ms is called.
  VideoFrame(const rtc::scoped_refptr<VideoFrameBuffer>& buffer, uint32_t rtpTimestamp,
             int64_t renderTimeMs, VideoRotation rotation)
      : buffer_(buffer),
        timestamp_(rtpTimestamp),
        renderTimeMs_(renderTimeMs),
        rotation_(rotation) {}

  uint32_t timestamp() const { return timestamp_; }
  void set_timestamp(uint32_t timestamp) { timestamp_ = timestamp; }
  int64_t render_time_ms() const { return renderTimeMs_; }
  void set_render_time_ms(int64_t ms) { renderTimeMs_ = ms; }
  int64_t ntp_time_ms() const { return ntpTimeMs_; }
  void set_ntp_time_ms(int64_t ms) { ntpTimeMs_ = ms; }
  VideoRotation rotation() const { return rotation_; }
  const rtc::scoped_refptr<VideoFrameBuffer>& video_frame_buffer() const { return buffer_; }
  // A default-constructed frame has no buffer and counts as 0 x 0. Rotation is not applied: a 640
  // x 480 buffer with kVideoRotation_90 still reports a width of 640.
  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  bool IsZeroSize() const { return width() == 0 || height() == 0; }

 private:
  rtc::scoped_refptr<VideoFrameBuffer> buffer_;
  uint32_t timestamp_ = 0;
  int64_t renderTimeMs_ = 0;
  int64_t ntpTimeMs_ = 0;
  VideoRotation rotation_ = kVideoRotation_0;
};

}  // namespace webrtc
