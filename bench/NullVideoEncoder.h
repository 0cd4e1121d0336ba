// A video encoder that answers every frame at once with the same 64 encoded bytes, so a
// benchmark measures what wraps an encoder rather than the encoding.
#pragma once

#include <cstring>
#include <memory>

#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn::bench {

class NullVideoEncoder : public zarn::RtcVideoEncoderInterface {
 public:
  NullVideoEncoder() : data_(zrtc::DataBuffer::Create(64)) {
    std::memset(data_.data(), 0x5a, 64);
    data_.SetSize(64);
  }
  void SetControl(std::shared_ptr<zarn::RtcControl>) override {}
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override {
    RtcEncodedFrame frame;
    frame.encodeInfo = info;
    frame.keyFrame = info.keyFrameRequested;
    frame.data = data_;
    frame.codecSpecificInfo = zarn::Vp8CodecSpecificInfo(false);
    OnEncodedFrame(frame);
    return ZRTC_OK;
  }
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo&) override { return ZRTC_OK; }
  RtcVideoEncoderInfo GetEncoderInfo() override { return {"null", false}; }
  void Release() override {}
  void SetRates(const ZRTC_RateControlParameters&) override {}
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}

 private:
  zrtc::DataBuffer data_;
};

}  // namespace zarn::bench
