/*
 * Builds the codec-specific records that go with encoded images, strips process-local addresses
 * from request records, and maps codec numbers to names and back. The VP8 and H.264 builders start
 * from CodecSpecificInfoFor, so the zero fill and the end-of-picture byte are set in one place,
 * and then write their own fields.
 */
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

#include <cstring>

namespace zarn {

// The records cross processes as their exact bytes.
static_assert(sizeof(ZRTC_VideoEncoderInitInfo) == 41);
static_assert(sizeof(ZRTC_EncodeInfo) == 160);
static_assert(sizeof(ZRTC_RateControlParameters) == 32);
static_assert(sizeof(ZRTC_PacketLossNotification) == 8);
static_assert(sizeof(ZRTC_CodecSepecificInfo) == 42);

// The count goes to 0 with the pointer, so a reader that loops over it does not touch a null list.
void ClearEncodeInfoAddresses(ZRTC_EncodeInfo& info) {
  info.frame.buffer = nullptr;
  info.frameTypes = nullptr;
  info.frameTypeCount = 0;
}

ZRTC_CodecSepecificInfo CodecSpecificInfoFor(VideoCodec codec) {
  ZRTC_CodecSepecificInfo info;
  std::memset(&info, 0, sizeof info);
  info.codec = static_cast<int32_t>(codec);
  info.endOfPicture = 1;
  return info;
}

ZRTC_CodecSepecificInfo Vp8CodecSpecificInfo(bool nonReference) {
  ZRTC_CodecSepecificInfo info = CodecSpecificInfoFor(VideoCodec::VP8);
  info.vp8.nonReference = nonReference ? 1 : 0;
  info.vp8.temporalIndex = 0;
  info.vp8.keyIndex = -1;  // 0xFF: no key index
  return info;
}

ZRTC_CodecSepecificInfo H264CodecSpecificInfo(bool idrFrame) {
  ZRTC_CodecSepecificInfo info = CodecSpecificInfoFor(VideoCodec::H264);
  // 0 is the library's number for non-interleaved packetisation, which SDP calls
  // packetization-mode=1.
  info.h264.packetizationMode = 0;
  info.h264.temporalIndex = 0xFF;  // no temporal layers
  info.h264.baseLayerSync = 0;
  info.h264.idrFrame = idrFrame ? 1 : 0;
  return info;
}

RtcVideoEncoderInterface::RtcVideoEncoderInterface() = default;

RtcVideoEncoderInterface::~RtcVideoEncoderInterface() = default;

void RtcVideoEncoderInterface::SetRunner(ThreadRunner*) {}

void RtcVideoEncoderInterface::SetMaxFPS(double) {}

std::string VideoCodecName(int codec) {
  return EncoderIdRegistry::NameForId(static_cast<VideoCodec>(codec));
}

// 0 is also the number of None, so the caller cannot tell an unknown name from no codec.
int VideoCodecFromName(const std::string& name) {
  // Walked in number order: the first exact match wins.
  for (const auto& [number, codecName] : VideoCodecTable()) {
    if (codecName == name) return number;
  }
  return 0;
}

}  // namespace zarn
