#pragma once

#include <cstdint>

#include "rtc/ScopedRefPtr.h"
#include "webrtc/VideoFrameBuffer.h"
#include "webrtc/VideoRotation.h"

namespace cricket {

// A captured frame as capturers hand it on: its buffer (shared, never copied) with the
// capture times in nanoseconds. Its size is the buffer's.
class VideoFrame {
 public:
  VideoFrame(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, int64_t elapsedTimeNs,
             int64_t timeStampNs, webrtc::VideoRotation rotation = webrtc::kVideoRotation_0)
      : buffer_(buffer),
        elapsedNs_(elapsedTimeNs),
        timeStampNs_(timeStampNs),
        rotation_(rotation) {}

  int GetWidth() const { return buffer_ ? buffer_->width() : 0; }
  int GetHeight() const { return buffer_ ? buffer_->height() : 0; }
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& GetVideoFrameBuffer() const {
    return buffer_;
  }
  void* GetNativeHandle() const { return buffer_ ? buffer_->native_handle() : nullptr; }
  int64_t GetElapsedTime() const { return elapsedNs_; }
  int64_t GetTimeStamp() const { return timeStampNs_; }
  webrtc::VideoRotation GetVideoRotation() const { return rotation_; }

 private:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
  int64_t elapsedNs_;
  int64_t timeStampNs_;
  webrtc::VideoRotation rotation_;
};

}  // namespace cricket
