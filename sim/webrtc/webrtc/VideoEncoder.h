#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/VideoCodec.h"
#include "webrtc/VideoFrame.h"

namespace webrtc {

// Receives each frame an encoder produced, on the encoder's thread.
class EncodedImageCallback {
 public:
  virtual ~EncodedImageCallback() = default;
  virtual int32_t Encoded(const EncodedImage& image, const CodecSpecificInfo* info,
                          const RTPFragmentationHeader* fragmentation) = 0;
};

// A video encoder plugged into the stack. Every call comes from one engine thread. Results are
// the WEBRTC_VIDEO_CODEC_ codes.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual int32_t InitEncode(const VideoCodec* settings, int32_t numberOfCores,
                             size_t maxPayloadSize) = 0;
  virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  // `frameTypes` asks for a key frame when it holds kKeyFrame.
  virtual int32_t Encode(const VideoFrame& frame, const CodecSpecificInfo* info,
                         const std::vector<FrameType>* frameTypes) = 0;
  // Loss in 1/255 units, round-trip time in milliseconds.
  virtual int32_t SetChannelParameters(uint32_t packetLoss, int64_t rttMs) = 0;
  virtual int32_t SetRates(uint32_t bitrateKbps, uint32_t framerate) = 0;
  virtual int32_t SetPeriodicKeyFrames(bool) { return -1; }
  virtual int32_t CodecConfigParameters(uint8_t*, int32_t) { return -1; }
  virtual void OnDroppedFrame() {}
};

}  // namespace webrtc
