#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

namespace zarn {

// Owns one system encoder and converts between the zrtc library's records and the encoder's:
// an encode request becomes an RtcEncodeInfo around the captured bitmap that the library's
// native buffer carries, and each encoded frame becomes a packed ZRTC_EncodedImage.
class RtcVideoEncoderZRTCController {
 public:
  RtcVideoEncoderZRTCController(const LogComponentPtr& log,
                                std::unique_ptr<RtcVideoEncoderInterface> encoder);
  ~RtcVideoEncoderZRTCController();
  RtcVideoEncoderZRTCController(const RtcVideoEncoderZRTCController&) = delete;
  RtcVideoEncoderZRTCController& operator=(const RtcVideoEncoderZRTCController&) = delete;

  // 4 (uninitialised) for a frame buffer the system did not make; otherwise the encoder's result.
  ZRTC_Video_ErrorCode Encode(const ZRTC_EncodeInfo& request);
  void OnEncodedFrame(const RtcVideoEncoderInterface::RtcEncodedFrame& frame);

  RtcVideoEncoderInterface& Encoder() { return *encoder_; }

  // The library's record of one encoded frame; `lastEncodeUs` is when its encode began and
  // `nowUs` the library clock now.
  static ZRTC_EncodedImage MakeEncodedImage(const RtcVideoEncoderInterface::RtcEncodedFrame& frame,
                                            uint64_t lastEncodeUs, uint64_t nowUs);
  // Whether the request's frame types ask for a key frame (any entry 1).
  static bool KeyFrameRequested(const ZRTC_EncodeInfo& request);

  signals::signal<void(ZRTC_EncodedImage&, const ZRTC_CodecSepecificInfo&)> encodedImage;
  signals::signal<void(ZRTC_DropReason)> droppedFrame;

 private:
  std::unique_ptr<RtcVideoEncoderInterface> encoder_;
  // When the last encode began, in microseconds of the library clock: written on the encoding
  // thread, read where the encoder emits its output.
  std::atomic<uint64_t> lastEncodeUs_{0};
  SignalConnections connections_{nullptr, "unknown"};
  LogComponentPtr log_;
};

// One system encoder as the zrtc library's video-encoder plug-in. Every library call arrives on
// the library's encoder thread and is passed on there; the encoder's output and drops go back
// to the library on the thread that emits them. The encoder info (implementation name and
// hardware flag) is pushed to the library at construction and again before an encode or
// initialisation whenever it changed.
class RtcVideoEncoderZRTCWrapper : public zrtc::ZarnVideoEncoderBase {
 public:
  RtcVideoEncoderZRTCWrapper(const LogComponentPtr& log,
                             std::unique_ptr<RtcVideoEncoderInterface> encoder);
  ~RtcVideoEncoderZRTCWrapper() override;

  ZRTC_Video_ErrorCode Encode(const ZRTC_EncodeInfo* info) override;
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo* info) override;
  void SetRates(const ZRTC_RateControlParameters* rates) override;
  void OnPacketLossRateUpdate(float lossRate) override;
  void OnRttUpdate(int64_t rttMs) override;
  void OnLossNotification(const ZRTC_PacketLossNotification* loss) override;
  void Release() override;

  void UpdateEncoderInfo();
  RtcVideoEncoderInterface& Encoder() { return controller_.Encoder(); }

  // The library's encoder-info record for an implementation name and hardware flag.
  static ZRTC_EncoderInfo MakeEncoderInfo(const std::string& implementationName, bool hardware);

 private:
  RtcVideoEncoderZRTCController controller_;
  SignalConnections connections_{nullptr, "unknown"};
  LogComponentPtr log_;
  std::string lastName_;
  bool lastHardware_ = false;
};

}  // namespace zarn
