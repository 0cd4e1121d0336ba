#pragma once

#include <memory>

#include "CallbackSlot.h"
#include "Object.h"
#include "RtpObjects.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

// The host's encoder selector.
class SelectorObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::EncoderSelector;
  SelectorObject() : Object(kKind) {}

  const std::shared_ptr<CallbackSlot<ZRTC_SdpVideoFormatOpaque*>> current =
      CallbackSlot<ZRTC_SdpVideoFormatOpaque*>::Make();
  const std::shared_ptr<CallbackSlot<int64_t, ZRTC_SdpVideoFormatOpaque**>> bitrate =
      CallbackSlot<int64_t, ZRTC_SdpVideoFormatOpaque**>::Make();
  const std::shared_ptr<CallbackSlot<int32_t, int32_t, ZRTC_SdpVideoFormatOpaque**>> resolution =
      CallbackSlot<int32_t, int32_t, ZRTC_SdpVideoFormatOpaque**>::Make();
  const std::shared_ptr<CallbackSlot<ZRTC_SdpVideoFormatOpaque**>> broken =
      CallbackSlot<ZRTC_SdpVideoFormatOpaque**>::Make();

  // Asks the host one of the three questions (0 bitrate, 1 resolution, 2 broken) and gives the
  // format it answered.
  absl::optional<webrtc::SdpVideoFormat> Ask(int question, int64_t a, int64_t b);

 private:
  ~SelectorObject() override = default;
};

// The engine's selector of one sender: a pending codec switch first, then the host's selector.
std::unique_ptr<webrtc::VideoEncoderFactory::EncoderSelectorInterface> MakeSelectorAdapter(
    std::shared_ptr<SenderState> state);

}  // namespace zrtcimpl
