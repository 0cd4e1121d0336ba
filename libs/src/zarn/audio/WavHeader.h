#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zarn {

// Writes the 44-byte header of a PCM RIFF WAVE file (little-endian; a "fmt " chunk of 16 bytes
// and a "data" chunk of `dataSize` bytes) at the stream's current position, in one fwrite of one
// 44-byte item. Channels and bits per sample are kept to 16 bits. Returns what fwrite returns: 1
// when the header was written, 0 otherwise. Does not seek, flush or close.
size_t WriteWavHeader(FILE* file, int32_t channels, int32_t sampleRate, uint32_t bitsPerSample,
                      int32_t dataSize);

}  // namespace zarn
