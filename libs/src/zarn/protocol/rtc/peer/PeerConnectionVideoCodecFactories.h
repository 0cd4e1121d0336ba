#pragma once

#include <memory>
#include <vector>

#include "cricket/WebRtcVideoDecoderFactory.h"
#include "cricket/WebRtcVideoEncoderFactory.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"

namespace zarn {

// Where the older stack gets the legacy connection's video encoders: VP8 only, up to 8192 x 8192
// at 60 fps. Each request is raised on `create` (codec type, out-pointer, none at first); what a
// receiver stores there is the encoder, none when nobody answers.
class PeerConnectionVideoEncoderFactory : public cricket::WebRtcVideoEncoderFactory {
 public:
  explicit PeerConnectionVideoEncoderFactory(Logger::LogComponent& log);
  ~PeerConnectionVideoEncoderFactory() override;

  webrtc::VideoEncoder* CreateVideoEncoder(webrtc::VideoCodecType type) override;
  const std::vector<VideoCodec>& codecs() const override { return codecs_; }
  bool EncoderTypeHasInternalSource(webrtc::VideoCodecType) const override { return false; }
  void DestroyVideoEncoder(webrtc::VideoEncoder* encoder) override { delete encoder; }

  signals::signal<void(webrtc::VideoCodecType, webrtc::VideoEncoder**)> create;

 private:
  std::shared_ptr<Logger::LogComponent> log_;
  std::vector<VideoCodec> codecs_;
};

// The same for decoders.
class PeerConnectionVideoDecoderFactory : public cricket::WebRtcVideoDecoderFactory {
 public:
  explicit PeerConnectionVideoDecoderFactory(Logger::LogComponent& log);
  ~PeerConnectionVideoDecoderFactory() override;

  webrtc::VideoDecoder* CreateVideoDecoder(webrtc::VideoCodecType type) override;
  void DestroyVideoDecoder(webrtc::VideoDecoder* decoder) override { delete decoder; }

  signals::signal<void(webrtc::VideoCodecType, webrtc::VideoDecoder**)> create;

 private:
  std::shared_ptr<Logger::LogComponent> log_;
};

}  // namespace zarn
