#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "CallbackSlot.h"
#include "Object.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

class FormatObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::SdpVideoFormat;
  explicit FormatObject(webrtc::SdpVideoFormat format) : Object(kKind), format(std::move(format)) {}
  const webrtc::SdpVideoFormat format;

 private:
  ~FormatObject() override = default;
};

// The host's encoder. The engine reaches it through an EncoderAdapter; its outputs come back
// through the adapter's output, which goes away with the adapter.
class EncoderObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::VideoEncoder;
  EncoderObject() : Object(kKind) {}

  const std::shared_ptr<CallbackSlot<const ZRTC_EncodeInfo*, ZRTC_Video_ErrorCode*>> encode =
      CallbackSlot<const ZRTC_EncodeInfo*, ZRTC_Video_ErrorCode*>::Make();
  const std::shared_ptr<CallbackSlot<const ZRTC_VideoEncoderInitInfo*, ZRTC_Video_ErrorCode*>>
      initEncode = CallbackSlot<const ZRTC_VideoEncoderInitInfo*, ZRTC_Video_ErrorCode*>::Make();
  const std::shared_ptr<CallbackSlot<const ZRTC_RateControlParameters*>> setRates =
      CallbackSlot<const ZRTC_RateControlParameters*>::Make();
  const std::shared_ptr<CallbackSlot<float>> packetLossRate = CallbackSlot<float>::Make();
  const std::shared_ptr<CallbackSlot<int64_t>> rtt = CallbackSlot<int64_t>::Make();
  const std::shared_ptr<CallbackSlot<const ZRTC_PacketLossNotification*>> lossNotification =
      CallbackSlot<const ZRTC_PacketLossNotification*>::Make();
  const std::shared_ptr<CallbackSlot<>> release = CallbackSlot<>::Make();
  const std::shared_ptr<CallbackSlot<>> done = CallbackSlot<>::Make();

  // Output state, shared with the adapter while it lives.
  std::mutex mutex;
  webrtc::EncodedImageCallback* output = nullptr;  // null once the adapter is gone
  webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
  int width = 0;  // of the last frame given to Encode
  int height = 0;
  // Apart from the output's lock, so the engine may ask for it while taking an image.
  std::mutex infoMutex;
  webrtc::VideoEncoder::EncoderInfo info;

 private:
  ~EncoderObject() override = default;
};

// The library's codes and the engine's.
int EngineCode(ZRTC_Video_ErrorCode code);
ZRTC_Video_ErrorCode LibraryCode(int engineCode);
int32_t SystemCodec(webrtc::VideoCodecType type);
webrtc::VideoCodecType EngineCodec(int32_t code);

// Reads the formats a supported-formats callback wrote into `room` entries: up to the first
// null, releasing every written handle (each carries a reference).
std::vector<webrtc::SdpVideoFormat> TakeFormats(ZRTC_SdpVideoFormatOpaque* const* handles,
                                                int32_t room, const char* who);

// Writes up to `count` of `formats` as handles (+1 each); refuses a bad room with a journal line.
int32_t GiveFormats(const std::vector<webrtc::SdpVideoFormat>& formats, int32_t count,
                    ZRTC_SdpVideoFormatOpaque** out, const char* function);

// Makes the engine encoder over a host encoder; takes its own reference.
std::unique_ptr<webrtc::VideoEncoder> MakeEncoderAdapter(EncoderObject* encoder);

}  // namespace zrtcimpl
