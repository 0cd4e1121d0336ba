/*
 * Turns the older stack's codec requests into signal emissions and hands back a raw pointer. The
 * stack returns that pointer through the matching destroy call, which deletes it, so a receiver
 * must supply an object made with plain `new` and keep no ownership.
 */
#include "zarn/protocol/rtc/peer/PeerConnectionVideoCodecFactories.h"

namespace zarn {

PeerConnectionVideoEncoderFactory::PeerConnectionVideoEncoderFactory(Logger::LogComponent& log)
    : log_(log.CreateChild("pcvef")), codecs_{{webrtc::kVideoCodecVP8, "VP8", 8192, 8192, 60}} {}

PeerConnectionVideoEncoderFactory::~PeerConnectionVideoEncoderFactory() {
  log_->Log(Logger::Debug, "PeerConnectionVideoEncoderFactory: Destroying");
}

webrtc::VideoEncoder* PeerConnectionVideoEncoderFactory::CreateVideoEncoder(
    webrtc::VideoCodecType type) {
  webrtc::VideoEncoder* encoder = nullptr;
  // The pointer is read as soon as the emission returns, so a receiver has to store it before its
  // slot ends.
  create(type, &encoder);
  return encoder;
}

PeerConnectionVideoDecoderFactory::PeerConnectionVideoDecoderFactory(Logger::LogComponent& log)
    : log_(log.CreateChild("pcvdf")) {}

PeerConnectionVideoDecoderFactory::~PeerConnectionVideoDecoderFactory() {
  log_->Log(Logger::Debug, "PeerConnectionVideoDecoderFactory: Destroying");
}

webrtc::VideoDecoder* PeerConnectionVideoDecoderFactory::CreateVideoDecoder(
    webrtc::VideoCodecType type) {
  webrtc::VideoDecoder* decoder = nullptr;
  create(type, &decoder);
  return decoder;
}

}  // namespace zarn
