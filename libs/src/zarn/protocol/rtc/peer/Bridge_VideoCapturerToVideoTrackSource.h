#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cricket/VideoFrame.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zarn {

// Feeds the session's video capturer into a library video track source. Each frame's bitmap is
// handed over by reference (the library's native buffer keeps a copy of the bitmap value, which
// shares its storage): no pixels are copied. Frame times count from the bridge's creation on the
// library's NTP clock. Frames are delivered on the capturing thread; once the bridge is gone (its
// connection is dropped first) none reaches it. The bridge owns the capturer.
class Bridge_VideoCapturerToVideoTrackSource {
 public:
  Bridge_VideoCapturerToVideoTrackSource(std::string trackId, RtcDesktopVideoCapturer* capturer,
                                         zrtc::VideoTrackSource source);
  ~Bridge_VideoCapturerToVideoTrackSource();
  Bridge_VideoCapturerToVideoTrackSource(const Bridge_VideoCapturerToVideoTrackSource&) = delete;
  Bridge_VideoCapturerToVideoTrackSource& operator=(const Bridge_VideoCapturerToVideoTrackSource&) =
      delete;

  const std::string& trackId() const { return trackId_; }
  RtcDesktopVideoCapturer* capturer() const { return capturer_.get(); }
  int64_t startTimeMs() const { return startTimeMs_; }

 private:
  void OnFrame(const cricket::VideoFrame* frame, long long captureTimeMs);

  std::string trackId_;
  std::unique_ptr<RtcDesktopVideoCapturer> capturer_;
  zrtc::VideoTrackSource source_;
  int64_t startTimeMs_ = 0;
  SignalConnections connections_;
};

}  // namespace zarn
