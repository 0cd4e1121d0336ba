/*
 * Defines how compressed frames enter a decoder and pictures leave it. Decode returns only a
 * status; the picture goes to the DecodedImageCallback given to RegisterDecodeCompleteCallback.
 */
#pragma once

#include <cstdint>

#include "webrtc/VideoCodec.h"
#include "webrtc/VideoFrame.h"

namespace webrtc {

class DecodedImageCallback {
 public:
  virtual ~DecodedImageCallback() = default;
  // The reference is not const, so the receiver can set times on the frame.
  virtual int32_t Decoded(VideoFrame& decodedImage) = 0;
};

// A video decoder plugged into the stack. Results are the WEBRTC_VIDEO_CODEC_ codes.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual int32_t InitDecode(const VideoCodec* settings, int32_t numberOfCores) = 0;
  virtual int32_t Decode(const EncodedImage& image, bool missingFrames,
                         const RTPFragmentationHeader* fragmentation, const CodecSpecificInfo* info,
                         int64_t renderTimeMs) = 0;
  virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t Reset() = 0;
  // Has a default, so a decoder that does not override it answers true.
  virtual bool PrefersLateDecoding() const { return true; }
  virtual const char* ImplementationName() const { return "unknown"; }
};

}  // namespace webrtc
