#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <aom/aom_encoder.h>

#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/encoder/SoftwareFramePipeline.h"
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

namespace zarn {

// The calls into libaom, looked up in "aom.dll" of the core's folder when the first codec is
// configured.
struct AomLibrary;

// The AV1 software encoder over libaom, for screen content from 8-bit 4:2:0 up to 12-bit 4:4:4.
// The codec is made from the first frame's shape and made again whenever the pixel format, the
// size or the colour space changes; the profile and bit depth follow the pixel format and the
// colour metadata goes into the stream. libaom is bound only then, never when the encoder is
// offered or created. Every call comes from one thread at a time; the output is emitted on the
// encoding thread before Encode returns.
class AV1AOMEncoder : public RtcVideoEncoderInterface {
 public:
  static constexpr const char* kId = "zarn.aom.av1";
  static constexpr int32_t kSpeedBeforeFirstFrame = 11;

  // Tile columns and rows, as log2 values, for a thread count and frame size.
  struct Tiles {
    int32_t columns = 0;
    int32_t rows = 0;
  };
  static Tiles TilesFor(int32_t threads, int32_t width, int32_t height);
  static const EncoderQualityTracker::QualityTable& QualityTable();

  AV1AOMEncoder(const LogComponentPtr& parent, int32_t maxThreads);
  ~AV1AOMEncoder() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override;
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) override;
  RtcVideoEncoderInfo GetEncoderInfo() override;
  void Release() override;
  void SetRates(const ZRTC_RateControlParameters& rates) override;
  void OnPacketLossRateUpdate(float lossRate) override;
  void OnRttUpdate(int64_t rttMs) override;
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}
  void SetMaxFPS(double fps) override;

  RtcVideoEncoderControl& Control() { return control_; }
  const aom_codec_enc_cfg_t& Config() const { return config_; }
  SoftwareFramePipeline& Pipeline() { return pipeline_; }
  bool HasCodec() const { return codecInitialised_; }
  int32_t Speed() const { return speed_; }

 private:
  bool Configure(PixelFormat format, Size size, const colorspace::ColorSpaceInfo& colorSpace);
  void ApplyControls(int32_t threads, Size size, const colorspace::ColorSpaceInfo& colorSpace);
  bool SetCodecControl(const char* label, int id, int value);
  void UpdateRates(int64_t bitrate);
  // "Error: <code name>, <error>, <detail>".
  std::string ErrorText(aom_codec_err_t code);

  std::unique_ptr<AomLibrary> aom_;
  aom_codec_ctx_t codec_{};
  bool codecInitialised_ = false;
  aom_codec_enc_cfg_t config_{};
  LogComponentPtr log_;
  int64_t pts_ = 0;
  int32_t maxThreads_;
  int32_t speed_ = kSpeedBeforeFirstFrame;
  PixelFormat format_ = PixelFormat::Unknown;
  Size size_;
  colorspace::ColorSpaceInfo colorSpace_;
  RtcVideoEncoderControl control_;
  SoftwareFramePipeline pipeline_;
};

// The AV1 collection: one software encoder, "zarn.aom.av1", on five planar formats.
class RtcAV1AOMEncoderFactory : public RtcVideoEncoderCollection {
 public:
  static constexpr int32_t kMaxThreads = 32;

  explicit RtcAV1AOMEncoderFactory(LogComponentPtr logger);
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override;
  std::vector<RtcVideoEncoderDescription> GetEncoders() override;

 private:
  LogComponentPtr logger_;
  int32_t maxThreads_ = kMaxThreads;
};

}  // namespace zarn
