#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Signal.h"
#include "zarn/config/StaticTables.h"
#include "zarn/protocol/messages/session_info.pb.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// What a session needs of the video encoder factory it hands to the zrtc library: the
// library's two callbacks, the encoder list for the viewer, the encoder preference, the thread
// limit, and a hook that may answer a concrete encoder request before the factory's own
// encoders (the desktop proxy's remote encoders).
class VideoEncoderFactoryInterface : public zrtc::ZarnVideoEncoderFactoryBase,
                                     public RtcControlExtension {
 public:
  ~VideoEncoderFactoryInterface() override = default;

  // zrtc::ZarnVideoEncoderFactoryBase (library threads): an encoder for the format, or none.
  std::unique_ptr<zrtc::ZarnVideoEncoder> CreateVideoEncoder(
      zrtc::SdpVideoFormat& format) override = 0;
  std::vector<zrtc::SdpVideoFormat> GetSupportedFormats() override = 0;
  // Every encoder (id, kind, codec) with those of its pixel formats whose bits per channel do
  // not exceed `maxBitDepth`; a negative limit keeps all pixel formats.
  virtual rtcproto::VideoEncoders GetVideoEncoders(int maxBitDepth) = 0;
  // The codec of the first encoder with this id; VideoCodec::None when none has it.
  virtual VideoCodec GetCodecForEncoderId(const std::string& encoderId) = 0;
  // The thread limit of the encoders made later; only a call before first use counts.
  virtual void SetMaxEncoderThreads(int maxThreads) = 0;
  // The preferred order of encoder ids: the first listed encoder of a codec is the one made.
  virtual void SetPreferredEncoders(const std::vector<std::string>& encoderIds) = 0;

  // Raised before the factory makes a concrete encoder: (encoder id, out encoder, out handled).
  // A slot that sets `handled` decides, even when it leaves no encoder.
  signals::signal<void(const std::string&, std::unique_ptr<RtcVideoEncoderInterface>&, bool&)>
      CreateEncoderHook;
};

}  // namespace zarn
