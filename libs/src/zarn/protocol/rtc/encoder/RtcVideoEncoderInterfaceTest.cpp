/*
 * Checks the byte layout of the codec records, the exact-match rule of the codec names and the
 * helper that turns bytes into records. Codec records are compared as whole byte strings built by
 * Expected, so a stray value in a byte that no field names fails a test just as a wrong field
 * does. No encoder is created; the structs and free functions are used directly.
 */
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarn/graphics/BitmapStorage.h"

namespace zarn {
namespace {

std::string Bytes(const ZRTC_CodecSepecificInfo& info) {
  return std::string(reinterpret_cast<const char*>(&info), sizeof info);
}

// 42 bytes: the codec number, then the given bytes at their offsets, 1 at the end.
std::string Expected(int32_t codec, std::initializer_list<std::pair<size_t, uint8_t>> set) {
  std::string bytes(42, '\0');
  std::memcpy(bytes.data(), &codec, sizeof codec);
  for (const auto& [offset, value] : set) bytes[offset] = static_cast<char>(value);
  bytes[41] = 1;
  return bytes;
}

TEST(VideoCodecNames, NamesComeFromTheCodecTableAndAreMatchedExactly) {
  EXPECT_EQ(VideoCodecName(2), "VP9");
  EXPECT_EQ(VideoCodecName(1), "VP8");
  EXPECT_EQ(VideoCodecName(7), "Unknown");
  EXPECT_EQ(VideoCodecName(0), "Unknown");
  EXPECT_EQ(VideoCodecName(-1), "Unknown");
  // Wrong case, a trailing space and the empty name all give 0. So does "Unknown", which
  // VideoCodecName returns as a fallback and which is not a name to look up.
  const std::pair<const char*, int> names[] = {{"AV1", 5}, {"H265", 4}, {"VP8", 1}, {"h264", 0},
                                               {"av1", 0}, {"AV1 ", 0}, {"", 0},    {"Unknown", 0}};
  for (const auto& [name, codec] : names) EXPECT_EQ(VideoCodecFromName(name), codec) << name;
}

TEST(RtcEncodedFrame, DefaultFrameAndCodecSpecificRecords) {
  const RtcVideoEncoderInterface::RtcEncodedFrame frame;
  EXPECT_TRUE(frame.encodeInfo.bitmap.IsEmpty());
  EXPECT_EQ(frame.encodeInfo.bitmap.GetScale(), 1.0f);
  EXPECT_TRUE(frame.encodeInfo.keyFrameRequested);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&frame.encodeInfo.info), 160),
            std::string(160, '\0'));
  EXPECT_FALSE(frame.keyFrame);
  EXPECT_FALSE(frame.data);
  EXPECT_EQ(frame.qp, 0);
  EXPECT_EQ(Bytes(frame.codecSpecificInfo), Expected(0, {}));

  // The one writer per codec: VP8 marks a droppable image at byte 4 and no key index at 7;
  // H.264 has packetisation mode 0, no temporal index at 8 and the IDR flag at 10.
  EXPECT_EQ(Bytes(Vp8CodecSpecificInfo(false)), Expected(1, {{7, 0xFF}}));
  EXPECT_EQ(Bytes(Vp8CodecSpecificInfo(true)), Expected(1, {{4, 1}, {7, 0xFF}}));
  EXPECT_EQ(Bytes(H264CodecSpecificInfo(false)), Expected(3, {{8, 0xFF}}));
  EXPECT_EQ(Bytes(H264CodecSpecificInfo(true)), Expected(3, {{8, 0xFF}, {10, 1}}));
  EXPECT_EQ(Bytes(CodecSpecificInfoFor(VideoCodec::H265)), Expected(4, {}));
  EXPECT_EQ(Bytes(CodecSpecificInfoFor(VideoCodec::AV1)), Expected(5, {}));
}

TEST(RtcEncodeInfo, CopySharesTheFrameAndCopiesTheRequest) {
  CPUMemoryBitmapStorageFactory factory;
  RtcVideoEncoderInterface::RtcEncodeInfo info;
  info.bitmap = BitmapBuffer(factory.Create(PixelFormat::I420, {32, 16}, {}));
  info.keyFrameRequested = false;
  // Fills the address fields with the pattern too, so the comparison below shows that a copy keeps
  // them as they are and does not follow or clear them.
  std::memset(&info.info, 0x5A, sizeof info.info);
  const RtcVideoEncoderInterface::RtcEncodeInfo copy = info;
  EXPECT_EQ(copy.bitmap.GetStorage(), info.bitmap.GetStorage());
  EXPECT_FALSE(copy.keyFrameRequested);
  EXPECT_EQ(std::memcmp(&copy.info, &info.info, 160), 0);
}

TEST(RecordFromBytes, OnlyTheExactLengthIsAccepted) {
  // One byte short, one byte long and empty: a longer input is refused, not cut to size.
  for (size_t size : {40u, 42u, 0u}) {
    EXPECT_FALSE(RecordFromBytes<ZRTC_VideoEncoderInitInfo>(std::string(size, '\1'))) << size;
  }
  std::string bytes(41, '\0');
  // The width is little-endian: 0x80 + 0x07 * 256 = 128 + 1792 = 1920.
  bytes[0] = 0x80;
  bytes[1] = 0x07;  // width 1920
  // A mark in the last byte, so that a copy that stopped early would fail the comparison.
  bytes[40] = 0x7F;
  const auto init = RecordFromBytes<ZRTC_VideoEncoderInitInfo>(bytes);
  ASSERT_TRUE(init);
  // Copied to a local because EXPECT_EQ binds its arguments by reference, which a packed field
  // does not allow.
  const int32_t width = init->width;  // packed
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(std::memcmp(&*init, bytes.data(), 41), 0);
  EXPECT_FALSE(RecordFromBytes<ZRTC_PacketLossNotification>(std::string(7, '\0')));
  EXPECT_TRUE(RecordFromBytes<ZRTC_PacketLossNotification>(std::string(8, '\0')));
}

}  // namespace
}  // namespace zarn
