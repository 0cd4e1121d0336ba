#pragma once

#include <string>
#include <vector>

#include "webrtc/VideoEncoder.h"

namespace cricket {

// Where the stack gets its video encoders; called on the worker thread. An encoder made here is
// given back through DestroyVideoEncoder.
class WebRtcVideoEncoderFactory {
 public:
  struct VideoCodec {
    webrtc::VideoCodecType type;
    std::string name;
    int max_width;
    int max_height;
    int max_fps;
  };

  virtual ~WebRtcVideoEncoderFactory() = default;
  // Null when the factory has no encoder of that type.
  virtual webrtc::VideoEncoder* CreateVideoEncoder(webrtc::VideoCodecType type) = 0;
  virtual const std::vector<VideoCodec>& codecs() const = 0;
  virtual bool EncoderTypeHasInternalSource(webrtc::VideoCodecType) const { return false; }
  virtual void DestroyVideoEncoder(webrtc::VideoEncoder* encoder) = 0;
};

}  // namespace cricket
