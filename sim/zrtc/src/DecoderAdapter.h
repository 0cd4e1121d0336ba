#pragma once

#include <memory>
#include <mutex>

#include "CallbackSlot.h"
#include "Object.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

// The host's decoder factory; the engine asks it through its adapter.
class DecoderFactoryObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::VideoDecoderFactory;
  DecoderFactoryObject() : Object(kKind) {}

  const std::shared_ptr<CallbackSlot<ZRTC_SdpVideoFormatOpaque*, ZRTC_ZarnVideoDecoderOpaque**>>
      create = CallbackSlot<ZRTC_SdpVideoFormatOpaque*, ZRTC_ZarnVideoDecoderOpaque**>::Make();
  const std::shared_ptr<CallbackSlot<int32_t, ZRTC_SdpVideoFormatOpaque**>> supported =
      CallbackSlot<int32_t, ZRTC_SdpVideoFormatOpaque**>::Make();

 private:
  ~DecoderFactoryObject() override = default;
};

// The host's decoder. Its pictures come back through the adapter's output, which goes away
// with the adapter.
class DecoderObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::VideoDecoder;
  DecoderObject() : Object(kKind) {}

  const std::shared_ptr<CallbackSlot<const ZRTC_VideoDecoderSettings*, bool*>> configure =
      CallbackSlot<const ZRTC_VideoDecoderSettings*, bool*>::Make();
  const std::shared_ptr<CallbackSlot<const ZRTC_DecodeInfo*, ZRTC_Video_ErrorCode*>> decode =
      CallbackSlot<const ZRTC_DecodeInfo*, ZRTC_Video_ErrorCode*>::Make();
  const std::shared_ptr<CallbackSlot<>> done = CallbackSlot<>::Make();

  std::mutex mutex;
  webrtc::DecodedImageCallback* output = nullptr;  // null once the adapter is gone

 private:
  ~DecoderObject() override = default;
};

// The engine factory over a host factory; takes its own reference.
std::unique_ptr<webrtc::VideoDecoderFactory> MakeDecoderFactoryAdapter(
    DecoderFactoryObject* factory);

}  // namespace zrtcimpl
