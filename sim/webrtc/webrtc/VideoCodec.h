#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

// Results of the codec calls.
constexpr int32_t WEBRTC_VIDEO_CODEC_OK = 0;
constexpr int32_t WEBRTC_VIDEO_CODEC_NO_OUTPUT = 1;
constexpr int32_t WEBRTC_VIDEO_CODEC_ERROR = -1;
constexpr int32_t WEBRTC_VIDEO_CODEC_MEMORY = -3;

enum VideoCodecType {
  kVideoCodecVP8 = 0,
  kVideoCodecVP9,
  kVideoCodecH264,
  kVideoCodecI420,
  kVideoCodecRED,
  kVideoCodecULPFEC,
  kVideoCodecGeneric,
  kVideoCodecUnknown,
};

enum FrameType {
  kKeyFrame = 0,
  kDeltaFrame = 1,
  kGoldenFrame = 2,
  kAltRefFrame = 3,
  kSkipFrame = 4,
};

// What an encoder is set up with. Bitrates in kbit/s.
struct VideoCodec {
  VideoCodecType codecType = kVideoCodecVP8;
  char plName[32] = {};
  unsigned char plType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  unsigned int startBitrate = 0;
  unsigned int maxBitrate = 0;
  unsigned int minBitrate = 0;
  unsigned char maxFramerate = 0;
  unsigned int qpMax = 0;
};

// One encoded frame. The bytes are the producer's: `_buffer` is not owned.
struct EncodedImage {
  EncodedImage() = default;
  EncodedImage(uint8_t* buffer, size_t length, size_t size)
      : _buffer(buffer), _length(length), _size(size) {}

  uint8_t* _buffer = nullptr;
  size_t _length = 0;  // bytes in use
  size_t _size = 0;    // bytes of the buffer
  FrameType _frameType = kDeltaFrame;
  bool _completeFrame = false;
  uint32_t _timeStamp = 0;  // RTP, 90 kHz
  int64_t capture_time_ms_ = 0;
  int64_t ntp_time_ms_ = 0;
  uint32_t _encodedWidth = 0;
  uint32_t _encodedHeight = 0;
};

struct CodecSpecificInfoVP8 {
  int16_t pictureId = -1;
  bool nonReference = false;
  uint8_t simulcastIdx = 0;
  uint8_t temporalIdx = 0;
  bool layerSync = false;
  int tl0PicIdx = -1;
  int8_t keyIdx = -1;
};

union CodecSpecificInfoUnion {
  CodecSpecificInfoVP8 VP8;
};

struct CodecSpecificInfo {
  VideoCodecType codecType = kVideoCodecUnknown;
  CodecSpecificInfoUnion codecSpecific{};
};

// Where each RTP fragment of an encoded frame starts, and its length.
class RTPFragmentationHeader {
 public:
  // Sizes every array to `size` entries, keeping the existing ones and zeroing new ones.
  void VerifyAndAllocateFragmentationHeader(size_t size);

  uint16_t fragmentationVectorSize = 0;
  std::vector<size_t> fragmentationOffset;
  std::vector<size_t> fragmentationLength;
  std::vector<uint16_t> fragmentationTimeDiff;
  std::vector<uint8_t> fragmentationPlType;
};

}  // namespace webrtc
