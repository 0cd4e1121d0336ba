/*
 * Checks the header by writing it to a real stream and decoding the bytes independently of the
 * writer. Written does the round trip and returns a Header, which the tests compare with values
 * worked out by hand.
 */
#include "zarn/audio/WavHeader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zarn {
namespace {

struct Header {
  std::string riff, wave, fmt, data;
  uint32_t riffSize, fmtSize, sampleRate, byteRate, dataSize;
  uint16_t format, channels, blockAlign, bits;
};

// Little-endian, the reverse of the writer's shifts. Each byte is widened first so that a shift by
// 24 stays unsigned.
uint32_t Read(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// Writes the header into a temporary file and reads it back field by field.
Header Written(int32_t channels, int32_t rate, uint32_t bits, int32_t dataSize) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  std::fputs("x", file);  // written at the current position, not at the start
  EXPECT_EQ(WriteWavHeader(file, channels, rate, bits, dataSize), 1u);
  // One byte of filler plus the 44 of the header.
  EXPECT_EQ(std::ftell(file), 45);
  std::vector<uint8_t> bytes(45);
  std::rewind(file);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), 45u);
  std::fclose(file);
  // Drops the filler, so that the offsets below are those of the header.
  bytes.erase(bytes.begin());
  auto tag = [&](size_t at) { return std::string(bytes.begin() + at, bytes.begin() + at + 4); };
  // The values follow the order of Header's fields, not of the offsets.
  return {tag(0),
          tag(8),
          tag(12),
          tag(36),
          Read(bytes, 4, 4),
          Read(bytes, 16, 4),
          Read(bytes, 24, 4),
          Read(bytes, 28, 4),
          Read(bytes, 40, 4),
          static_cast<uint16_t>(Read(bytes, 20, 2)),
          static_cast<uint16_t>(Read(bytes, 22, 2)),
          static_cast<uint16_t>(Read(bytes, 32, 2)),
          static_cast<uint16_t>(Read(bytes, 34, 2))};
}

TEST(WavHeaderTest, StereoSixteenBitAt48kHz) {
  const Header h = Written(2, 48000, 16, 0);
  EXPECT_EQ(h.riff, "RIFF");
  EXPECT_EQ(h.wave, "WAVE");
  EXPECT_EQ(h.fmt, "fmt ");
  EXPECT_EQ(h.data, "data");
  EXPECT_EQ(h.riffSize, 36u);
  EXPECT_EQ(h.fmtSize, 16u);
  EXPECT_EQ(h.format, 1);
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.sampleRate, 48000u);
  // 2 bytes * 48000 * 2 channels.
  EXPECT_EQ(h.byteRate, 192000u);
  EXPECT_EQ(h.blockAlign, 4);
  EXPECT_EQ(h.bits, 16);
  EXPECT_EQ(h.dataSize, 0u);
}

TEST(WavHeaderTest, SizesAndOddShapes) {
  const Header data = Written(1, 44100, 16, 88200);
  // 88200 + 36.
  EXPECT_EQ(data.riffSize, 88236u);
  EXPECT_EQ(data.dataSize, 88200u);
  EXPECT_EQ(data.byteRate, 88200u);
  // 12-bit samples count as one byte each (rounded down); channels beyond 16 bits are cut.
  const Header odd = Written(0x10006, 8000, 12, 10);
  EXPECT_EQ(odd.channels, 6);
  EXPECT_EQ(odd.bits, 12);
  EXPECT_EQ(odd.blockAlign, 6);
  // The rate is computed from the full channel count 0x10006, while the channel field and block
  // size keep its low 16 bits, 6.
  EXPECT_EQ(odd.byteRate, 8000u * 0x10006u);
}

TEST(WavHeaderTest, UnwritableStreamGivesZero) {
  // Opened for reading only, so the write fails and no item is counted.
  FILE* file = std::fopen("/dev/null", "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(WriteWavHeader(file, 2, 48000, 16, 0), 0u);
  std::fclose(file);
}

}  // namespace
}  // namespace zarn
