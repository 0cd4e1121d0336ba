#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vpx/vpx_encoder.h>

#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/encoder/SoftwareFramePipeline.h"
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

namespace zarn {
class RtcControl;
}  // namespace zarn

// The VP8 software encoder over libvpx, tuned for screen content at a constant bitrate: no
// periodic key frames, eight token partitions joined into one image, an active map of the 16x16
// blocks changed since the picture last settled, and a target bitrate, quantizer floor, speed
// and static threshold that follow the bandwidth monitor and quality tracker on every frame. It
// encodes composited captures in I420. Every call comes from one thread at a time; the output
// is emitted on the encoding thread before Encode returns.
class RtcVPXEncoder : public zarn::RtcVideoEncoderInterface {
 public:
  static constexpr const char* kId = "zarn.vpx.vp8";
  static constexpr const char* kImplementationName = "zarn.vpx.vp8";
  // (bitrate threshold in bits/s, quantizer floor): the floor of the first entry above the
  // target, else of the last.
  static const zarn::EncoderQualityTracker::QualityTable& QualityTable();

  RtcVPXEncoder(const zarn::LogComponentPtr& parent, int32_t maxThreads);
  ~RtcVPXEncoder() override;

  void SetControl(std::shared_ptr<zarn::RtcControl> control) override;
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override;
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) override;
  RtcVideoEncoderInfo GetEncoderInfo() override;
  void Release() override;
  void SetRates(const ZRTC_RateControlParameters& rates) override;
  void OnPacketLossRateUpdate(float lossRate) override;
  void OnRttUpdate(int64_t rttMs) override;
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}
  void SetMaxFPS(double fps) override;

  zarn::RtcVideoEncoderControl& Control() { return control_; }
  const vpx_codec_enc_cfg_t& Config() const { return config_; }
  zarn::SoftwareFramePipeline& Pipeline() { return pipeline_; }

 private:
  // (Re)creates the codec for a frame size; false (logged) when libvpx refuses.
  bool InitCodec(uint32_t width, uint32_t height);
  void DestroyCodec();
  // The encoded image of the last encode call, its partitions joined; empty without one.
  std::optional<RtcEncodedFrame> CollectOutput(const RtcEncodeInfo& info);

  zarn::LogComponentPtr log_;
  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t config_{};
  std::optional<vpx_image_t> image_;
  zarn::Size codecSize_;
  zarn::RtcVideoEncoderControl control_;
  int32_t maxThreads_;
  uint64_t pts_ = 0;
  bool codecInitialised_ = false;
  // Set by a successful configuration in InitEncode, cleared by Release.
  bool configured_ = false;
  int32_t tokenPartitions_ = 3;
  zarn::SoftwareFramePipeline pipeline_;
};

namespace zarn {

// The VP8 collection: one software encoder, "zarn.vpx.vp8", on I420 input.
class RtcVPXEncoderFactory : public RtcVideoEncoderCollection {
 public:
  RtcVPXEncoderFactory(LogComponentPtr logger, int32_t maxThreads);
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override;
  std::vector<RtcVideoEncoderDescription> GetEncoders() override;

 private:
  LogComponentPtr logger_;
  int32_t maxThreads_;
};

}  // namespace zarn
