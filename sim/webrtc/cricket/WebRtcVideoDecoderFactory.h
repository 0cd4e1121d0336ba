#pragma once

#include "webrtc/VideoDecoder.h"

namespace cricket {

// Where the stack gets its video decoders; a decoder made here is given back through
// DestroyVideoDecoder.
class WebRtcVideoDecoderFactory {
 public:
  virtual ~WebRtcVideoDecoderFactory() = default;
  // Null when the factory has no decoder of that type.
  virtual webrtc::VideoDecoder* CreateVideoDecoder(webrtc::VideoCodecType type) = 0;
  virtual void DestroyVideoDecoder(webrtc::VideoDecoder* decoder) = 0;
};

}  // namespace cricket
