#pragma once

#include <cstdint>

namespace zarn {

// The format of interleaved PCM audio: three unsigned 32-bit values, in their order on the wire.
// Bytes per frame = (bitsPerSample / 8) × channels.
struct PCMAudioFormat {
  uint32_t sampleRate = 0;     // frames per second
  uint32_t bitsPerSample = 0;  // 16 for captured audio
  uint32_t channels = 0;       // interleaved channels per frame
  friend bool operator==(const PCMAudioFormat&, const PCMAudioFormat&) = default;
};

}  // namespace zarn
