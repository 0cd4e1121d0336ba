#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "zarn/base/Signal.h"
#include "zarn/config/StaticTables.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"
#include "zrtc/zrtc.h"

namespace zarn {

class RtcControl;
class ThreadRunner;

// The codec-specific record of an encoded image, one writer per codec for every encoder: the
// codec number, the codec's fixed bytes, every other byte 0 and the end-of-picture byte 1. The
// plain form serves the codecs without fields of their own (H.265, AV1) and, with None, the
// record of an image not yet described. VP8 marks an image that is no reference (droppable);
// H.264 marks a key (IDR) image.
ZRTC_CodecSepecificInfo CodecSpecificInfoFor(VideoCodec codec);
ZRTC_CodecSepecificInfo Vp8CodecSpecificInfo(bool nonReference);
ZRTC_CodecSepecificInfo H264CodecSpecificInfo(bool idrFrame);

// A library record from the exact bytes it crossed processes as; none when the length differs.
template <typename Record>
std::optional<Record> RecordFromBytes(const std::string& bytes) {
  if (bytes.size() != sizeof(Record)) return std::nullopt;
  Record record;
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

// The exact bytes a library record crosses processes as.
template <typename Record>
std::string RecordBytes(const Record& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// A request record as it may cross processes: the frame buffer handle (bytes 124-131) and the
// list of requested frame types with its count (bytes 148-159) are this process's addresses, so
// they are cleared.
void ClearEncodeInfoAddresses(ZRTC_EncodeInfo& info);

// The frame stamp a request is logged by (bytes 12-19).
inline int64_t FrameStampOf(const ZRTC_EncodeInfo& info) { return info.frame.ntpTimeMs; }

// One of the system's video encoders (hardware or software, local or remote). Its holder (the
// router proxy, or a worker of the remote encoder server) calls SetControl (and SetRunner where
// it has a runner), InitEncode, then Encode and the feedback calls, then Release; InitEncode may
// follow Release again. No two calls reach one encoder at the same time. Local encoders emit
// OnEncodedFrame and OnFrameDropped on the calling thread before Encode returns; the remote one
// emits later, on the thread its results arrive on.
class RtcVideoEncoderInterface : public RtcControlExtension {
 public:
  struct RtcVideoEncoderInfo {
    std::string implementationName;  // the encoder id, e.g. "nv.1"
    bool isHardwareAccelerated = false;
  };

  // One encode request: the frame (its storage shared, never copied), whether the library asked
  // for a key frame, and the library's own request record, kept verbatim so that the output can
  // echo it.
  struct RtcEncodeInfo {
    BitmapBuffer bitmap;
    bool keyFrameRequested = true;
    ZRTC_EncodeInfo info{};
  };

  // One encoded image and the request it answers.
  struct RtcEncodedFrame {
    RtcEncodeInfo encodeInfo;
    bool keyFrame = false;
    zrtc::DataBuffer data;  // the bitstream, exactly its size
    ZRTC_CodecSepecificInfo codecSpecificInfo = CodecSpecificInfoFor(VideoCodec::None);
    int32_t qp = 0;  // -1: the encoder could not read it
  };

  RtcVideoEncoderInterface();
  ~RtcVideoEncoderInterface() override;

  void SetControl(std::shared_ptr<RtcControl> control) override = 0;
  virtual ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) = 0;
  virtual ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) = 0;
  // May be called before InitEncode.
  virtual RtcVideoEncoderInfo GetEncoderInfo() = 0;
  // Frees the codec; the encoder stays usable for another InitEncode.
  virtual void Release() = 0;
  virtual void SetRates(const ZRTC_RateControlParameters& rates) = 0;
  virtual void OnPacketLossRateUpdate(float lossRate) = 0;
  virtual void OnRttUpdate(int64_t rttMs) = 0;
  virtual void OnLossNotification(const ZRTC_PacketLossNotification& notification) = 0;
  // The runner whose thread will drive the encoder.
  virtual void SetRunner(ThreadRunner* runner);
  virtual void SetMaxFPS(double fps);

  signals::signal<void(const RtcEncodedFrame&)> OnEncodedFrame;
  signals::signal<void(ZRTC_DropReason)> OnFrameDropped;
  // A failure known only after the call that caused it returned (the remote encoders).
  signals::signal<void(ZRTC_Video_ErrorCode)> OnEncoderError;
};

// The codec's name in the codec table, or "Unknown".
std::string VideoCodecName(int codec);
// The codec whose name is exactly `name` (case-sensitive), or 0.
int VideoCodecFromName(const std::string& name);

}  // namespace zarn
