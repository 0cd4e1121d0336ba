#pragma once

// Test helper: decodes what an encoder produced with libavcodec and compares every picture with
// the BGRA pictures it was made from (converted to YUV as the runtimes' codec core converts them).

#include <cstdint>
#include <string>
#include <vector>

namespace gpu::testing {

// Frame `n` of a moving test pattern (gradients and a travelling block), 4-byte BGRA rows of
// `width` pixels.
std::vector<uint8_t> TestPattern(int width, int height, int n);

struct StreamCheck {
  std::string error;  // empty when every packet decoded
  int decoded = 0;
  bool firstIsKey = false;
  bool chroma444 = false;
  int primaries = 0, transfer = 0, matrix = 0;  // as the stream signals them
  bool fullRange = false;
  double minPsnr = 0;  // lowest PSNR over Y, U and V of any picture, in dB
};

// `codec` is "h264", "hevc" or "av1"; `decoder` names a libavcodec decoder ("libaom-av1"), empty
// for the default one. One packet per picture, in order, one reference picture per packet.
StreamCheck DecodeAndCompare(const std::string& codec,
                             const std::vector<std::vector<uint8_t>>& packets,
                             const std::vector<std::vector<uint8_t>>& pictures, int width,
                             int height, const std::string& decoder = {});

}  // namespace gpu::testing
