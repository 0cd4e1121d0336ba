#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <vpx/vpx_encoder.h>

#include "webrtc/VideoEncoder.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

namespace zarn {

class RtcControl;

// The VP8 software encoder the session hands the older real-time stack. It encodes the desktop
// frames of the shared-memory frame path in place with libvpx, restricted to the 16x16 blocks
// that changed, and embeds an RtcVideoEncoderControl for convergence, duplicate-frame
// suppression, statistics and the frame-rate limit. Every call comes from the stack's encoder
// thread. The frames it takes carry a native handle: a BitmapBuffer whose storage is a
// shared-memory frame.
class RtcVP8Encoder : public webrtc::VideoEncoder, public webrtc::EncodedImageCallback {
 public:
  RtcVP8Encoder(const LogComponentPtr& parent, std::shared_ptr<RtcControl> control,
                int32_t maxThreads);
  ~RtcVP8Encoder() override;

  int32_t InitEncode(const webrtc::VideoCodec* settings, int32_t numberOfCores,
                     size_t maxPayloadSize) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const webrtc::CodecSpecificInfo* info,
                 const std::vector<webrtc::FrameType>* frameTypes) override;
  int32_t SetChannelParameters(uint32_t packetLoss, int64_t rttMs) override;
  int32_t SetRates(uint32_t bitrateKbps, uint32_t framerate) override;
  int32_t SetPeriodicKeyFrames(bool) override { return -1; }
  int32_t CodecConfigParameters(uint8_t*, int32_t) override { return -1; }
  void OnDroppedFrame() override {}

  // Where the encoder's own output passes on its way to the registered callback.
  int32_t Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info,
                  const webrtc::RTPFragmentationHeader* fragmentation) override;
  int32_t OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info,
                         const webrtc::RTPFragmentationHeader* fragmentation);

  RtcVideoEncoderControl& Control() { return control_; }
  // For tests and benchmarks: the libvpx state.
  int32_t Threads() const { return threads_; }
  const vpx_codec_enc_cfg_t& Config() const { return config_; }
  uint32_t FrameDuration() const;
  uint64_t PresentationTime() const { return pts_; }
  size_t EncodedBufferSize() const { return buffer_.size(); }

 private:
  int32_t CollectOutput(const webrtc::VideoFrame& frame);

  LogComponentPtr log_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t config_{};
  vpx_image_t image_{};
  bool codecInitialised_ = false;
  bool imageSet_ = false;
  std::vector<uint8_t> buffer_;
  webrtc::EncodedImage encoded_;
  webrtc::RTPFragmentationHeader fragmentation_;
  RtcVideoEncoderControl control_;
  int64_t encodeStart_ = 0;
  int64_t encodeEnd_ = 0;
  int32_t maxThreads_;
  int32_t threads_ = 0;
  uint16_t pictureId_ = 0;
  uint64_t pts_ = 0;
  int32_t tokenPartitions_ = 3;
  bool frameBufferUpdate_ = false;
};

}  // namespace zarn
