/*
 * Builds the header in a 44-byte array, placing each tag and number at its fixed offset, and hands
 * it to a single fwrite. Numbers are split with shifts, so the host's byte order does not matter.
 */
#include "zarn/audio/WavHeader.h"

#include <array>

namespace {

constexpr size_t kHeaderSize = 44;

// Lowest byte first: 48000 is 0xBB80 and becomes 80 BB 00 00. Callers must keep at + bytes within
// 44.
void Put(std::array<uint8_t, kHeaderSize>& header, size_t at, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) header[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Five characters are four letters and the terminator, which is not copied.
void PutTag(std::array<uint8_t, kHeaderSize>& header, size_t at, const char (&tag)[5]) {
  for (size_t i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(tag[i]);
}

}  // namespace

namespace zarn {

size_t WriteWavHeader(FILE* file, int32_t channels, int32_t sampleRate, uint32_t bitsPerSample,
                      int32_t dataSize) {
  // Unsigned 32-bit arithmetic throughout: the fields wrap as the format's 32-bit fields do.
  const uint32_t bytesPerSample = bitsPerSample / 8;
  const auto channelCount = static_cast<uint32_t>(channels);
  const auto rate = static_cast<uint32_t>(sampleRate);
  const auto size = static_cast<uint32_t>(dataSize);

  std::array<uint8_t, kHeaderSize> header{};
  PutTag(header, 0, "RIFF");
  // The RIFF size leaves out its own tag and field: 44 - 8 = 36, plus the data.
  Put(header, 4, size + 36, 4);
  PutTag(header, 8, "WAVE");
  PutTag(header, 12, "fmt ");
  Put(header, 16, 16, 4);
  Put(header, 20, 1, 2);  // PCM
  Put(header, 22, channelCount & 0xFFFF, 2);
  Put(header, 24, rate, 4);
  Put(header, 28, bytesPerSample * rate * channelCount, 4);
  Put(header, 32, (bytesPerSample * channelCount) & 0xFFFF, 2);
  Put(header, 34, bitsPerSample & 0xFFFF, 2);
  PutTag(header, 36, "data");
  Put(header, 40, size, 4);
  return std::fwrite(header.data(), kHeaderSize, 1, file);
}

}  // namespace zarn
