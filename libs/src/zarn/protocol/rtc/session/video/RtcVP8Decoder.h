#pragma once

#include <cstdint>
#include <memory>

#include <vpx/vpx_decoder.h>

#include "webrtc/VideoDecoder.h"
#include "zarn/base/Logger.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/session/video/RtcVideoDecoderControl.h"

namespace zarn {

// The VP8 decoder the session gives the older real-time stack for the viewer's video: decodes
// with libvpx into I420 frames held in a BitmapBuffer and hands them on as native-handle frames.
// Driven by the stack's decoding thread.
class RtcVP8Decoder : public webrtc::VideoDecoder {
 public:
  static constexpr int32_t kThreadCap = 8;

  // Without a storage factory, decoded frames live on the heap.
  RtcVP8Decoder(const LogComponentPtr& parent, std::shared_ptr<RtcVideoDecoderControl> control,
                std::shared_ptr<BitmapStorageFactory> factory);
  ~RtcVP8Decoder() override;

  int32_t InitDecode(const webrtc::VideoCodec* settings, int32_t numberOfCores) override;
  int32_t Decode(const webrtc::EncodedImage& image, bool missingFrames,
                 const webrtc::RTPFragmentationHeader* fragmentation,
                 const webrtc::CodecSpecificInfo* info, int64_t renderTimeMs) override;
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Reset() override;
  bool PrefersLateDecoding() const override { return true; }
  const char* ImplementationName() const override { return nullptr; }

  // The thread count the last initialisation gave libvpx.
  int32_t Threads() const { return threads_; }

 private:
  LogComponentPtr log_;
  std::shared_ptr<RtcVideoDecoderControl> control_;
  int32_t threadCap_ = kThreadCap;
  webrtc::DecodedImageCallback* callback_ = nullptr;
  std::unique_ptr<vpx_codec_ctx_t> decoder_;
  std::shared_ptr<BitmapStorageFactory> factory_;
  int32_t threads_ = 0;
};

}  // namespace zarn
