#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vpx/vpx_encoder.h>

#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/session/video/RtcVideoEncoderControl.h"

namespace zarn {

class RtcControl;

// The VP8 software encoder of the zrtc road, over libvpx with the host's screen settings. It
// takes I420 bitmaps (storages with I420 planes, or shared-memory frames), encodes only the 16x16
// blocks that changed when the storage knows its dirty rectangles, and embeds an
// RtcVideoEncoderControl for the bandwidth monitor, quality steps, statistics and the frame-rate
// limit. Every call comes from one thread at a time; the output is emitted on the encoding thread
// before Encode returns.
class RtcVPXEncoder : public RtcVideoEncoderInterface {
 public:
  static constexpr const char* kId = "zarn.vpx.vp8";
  static constexpr const char* kImplementationName = "libvpx";

  RtcVPXEncoder(const LogComponentPtr& parent, int32_t maxThreads);
  ~RtcVPXEncoder() override;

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
  const vpx_codec_enc_cfg_t& Config() const { return config_; }

 private:
  bool Open(uint32_t width, uint32_t height);
  void Close();

  LogComponentPtr log_;
  RtcVideoEncoderControl control_;
  int32_t maxThreads_;
  int32_t threads_ = 1;
  uint32_t startKbps_ = 0;
  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t config_{};
  bool open_ = false;
  uint64_t pts_ = 0;
};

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
