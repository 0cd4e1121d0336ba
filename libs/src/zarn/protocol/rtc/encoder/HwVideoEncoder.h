#pragma once

// The frame of operations every hardware encoder (NVIDIA, AMD) runs for each frame: the
// bandwidth decision, re-initialisation when the capture's shape or colour changes, the
// reconfiguration, the composition onto the encoder's device, the output hand-over and the
// statistics. An encoder supplies only its own steps.

#include <cstdint>
#include <memory>
#include <vector>

#include "dx/D3D11.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/encoder/HwEncoderCompositor.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

namespace zarn {

// An input texture of a hardware encoder: `size` in `format`, one mip level, default usage,
// render target, no CPU access; null when the device refuses it.
std::shared_ptr<BitmapStorageInterface> CreateEncoderInputTexture(dx::ID3D11Device* device,
                                                                  dx::DXGI_FORMAT format,
                                                                  Size size);

class HwVideoEncoder : public RtcVideoEncoderInterface {
 public:
  // One encoded picture as the encoder's runtime gave it.
  struct Output {
    std::vector<uint8_t> bytes;
    bool keyFrame = false;  // the runtime says it is an IDR (key) picture
    int32_t qp = 0;
    // The runtime took the picture but gave none back: the frame counts as dropped and a key
    // frame that was due stays due.
    bool dropped = false;
  };

  // The encoder logs to the child `component` of `parent`; its control to `parent`.
  HwVideoEncoder(const LogComponentPtr& parent, const char* component, VideoCodec codec);
  ~HwVideoEncoder() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override;
  // The target is the start bitrate in kbit/s times 1024; the session opens with the first frame.
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) override;
  void SetRates(const ZRTC_RateControlParameters& rates) override;
  void OnPacketLossRateUpdate(float lossRate) override;
  void OnRttUpdate(int64_t rttMs) override;
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}
  void SetMaxFPS(double fps) override;

  RtcVideoEncoderControl& Control() { return control_; }
  VideoCodec Codec() const { return codec_; }
  bool KeyFramePending() const { return keyFramePending_; }
  // The frame-rate limit as the codec takes it: whole frames per second, at least 1 (a limit
  // below 1, or not a number, would configure a frame rate of 0).
  int32_t CodecFrameRate() const;

 protected:
  // What the encoder was initialised for.
  struct Shape {
    PixelFormat format = PixelFormat::Unknown;
    Size size;
    colorspace::ColorSpaceInfo colorSpace;
  };

  virtual bool Initialised() const = 0;
  virtual bool InitEncoder(PixelFormat format, Size size,
                           const colorspace::ColorSpaceInfo& colorSpace, int64_t bitrate,
                           int32_t frameRate) = 0;
  virtual const char* InitFailedText() const = 0;
  virtual void Reconfigure(int32_t bitrate, int32_t frameRate) = 0;
  // Follows the rate before each frame; false fails the frame as an initialisation failure
  // (ZRTC_ERROR). By default a reconfiguration that cannot fail the frame.
  virtual bool ApplyRates(int32_t bitrate, int32_t frameRate) {
    Reconfigure(bitrate, frameRate);
    return true;
  }
  virtual HwEncoderCompositor* Compositor() = 0;
  // Encodes the texture; `cache` asks to keep its registration for the next frames.
  virtual bool EncodeTexture(dx::ID3D11Texture2D* texture, bool keyFrame, bool cache,
                             Output& out) = 0;
  // A composed frame without a usable texture (the AMD encoder also releases its session).
  virtual void OnTextureMissing() {}
  virtual const char* EmptyOutputText() const = 0;
  // Logged when EncodeTexture fails; null when the encoder logged the cause itself.
  virtual const char* EncodeFailedText() const { return "Failed to encode frame"; }

  LogComponentPtr log_;
  VideoCodec codec_;
  Shape shape_;
  bool keyFramePending_ = true;
  RtcVideoEncoderControl control_;
};

}  // namespace zarn
