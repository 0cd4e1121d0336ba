#pragma once

#include <memory>

#include "CallbackSlot.h"
#include "Object.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

// The host's encoder factory; the engine asks it through the adapter below.
class EncoderFactoryObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::VideoEncoderFactory;
  EncoderFactoryObject() : Object(kKind) {}

  const std::shared_ptr<CallbackSlot<ZRTC_SdpVideoFormatOpaque*, ZRTC_ZarnVideoEncoderOpaque**>>
      create = CallbackSlot<ZRTC_SdpVideoFormatOpaque*, ZRTC_ZarnVideoEncoderOpaque**>::Make();
  const std::shared_ptr<CallbackSlot<int32_t, ZRTC_SdpVideoFormatOpaque**>> supported =
      CallbackSlot<int32_t, ZRTC_SdpVideoFormatOpaque**>::Make();

 private:
  ~EncoderFactoryObject() override = default;
};

// The engine factory over a host factory; takes its own reference.
std::unique_ptr<webrtc::VideoEncoderFactory> MakeEncoderFactoryAdapter(
    EncoderFactoryObject* factory);

}  // namespace zrtcimpl
