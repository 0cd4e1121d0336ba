#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zarn/base/Signal.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zrtc/zrtc.h"

namespace zarn {

class RtcControl;

// One of the system's video encoders (hardware or software), as the zrtc encoder wrapper and the
// remote encoder client drive it. Every operation runs on the library's encoder thread; the
// encoded and dropped frame signals are raised there too.
class RtcVideoEncoderInterface {
 public:
  // One encode request: the captured frame, whether a key frame was asked for, and the
  // library's own request record, copied raw so the output can echo it.
  struct RtcEncodeInfo {
    BitmapBuffer frame;
    bool keyFrameRequested = false;
    std::array<uint8_t, sizeof(ZRTC_EncodeInfo)> request{};
  };

  // A codec-specific record with nothing set but the end of the picture.
  static ZRTC_CodecSepecificInfo DefaultCodecSpecific() {
    ZRTC_CodecSepecificInfo info{};
    info.endOfPicture = 1;
    return info;
  }

  // One encoded frame, echoing the request it answers.
  struct RtcEncodedFrame {
    RtcEncodeInfo request;
    bool keyFrame = false;
    ZRTC_DataBufferOpaque* data = nullptr;  // the encoded bytes; the receiver takes a reference
    ZRTC_CodecSepecificInfo codecSpecific = DefaultCodecSpecific();
    int32_t qp = -1;
  };

  struct EncoderInfo {
    std::string implementationName;
    bool hardwareAccelerated = false;
  };

  virtual ~RtcVideoEncoderInterface();
  virtual ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) = 0;
  virtual ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) = 0;
  virtual EncoderInfo GetEncoderInfo() = 0;
  virtual void Release() = 0;
  virtual void SetRates(const ZRTC_RateControlParameters& rates) = 0;
  virtual void OnPacketLossRateUpdate(float lossRate) = 0;
  virtual void OnRttUpdate(int64_t rttMs) = 0;
  // Stores the frame-rate limit in the encoder's control.
  virtual void SetMaxFPS(double fps) = 0;
  // The session's control hub, for the encoder's statistics and capture switches; the factory
  // hands it over when it creates the encoder. Encoders without a control ignore it.
  virtual void SetControl(std::shared_ptr<RtcControl>) {}

  signals::signal<void(RtcEncodedFrame&)> encodedFrame;
  signals::signal<void(ZRTC_DropReason)> droppedFrame;
};

}  // namespace zarn
