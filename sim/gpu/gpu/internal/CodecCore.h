#pragma once

// The one encoding core every GPU runtime stand-in drives: it reads a stand-in texture's BGRA
// pixels, converts them with libyuv and really encodes them (H.264 with openh264, H.265 with x265,
// AV1 with libaom), so what a hardware encoder class hands on decodes in any standard decoder.
// The runtimes translate their own parameters and results to and from these records. Internal.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dx/D3D11.h"

namespace gpu::detail {

enum class Codec { H264, HEVC, AV1 };
const char* CodecName(Codec codec);  // "h264", "hevc", "av1"

struct ColourDescription {
  bool present = false;
  bool fullRange = false;
  uint32_t primaries = 2, transfer = 2, matrix = 2;  // ITU-T H.273 code points
};

struct CodecSettings {
  Codec codec = Codec::H264;
  int width = 0, height = 0;
  uint32_t bitrate = 0;    // bit/s
  uint32_t frameRate = 0;  // frames per second, at least 1
  // The codec's own scale: 0-51 for H.264 and H.265, the quantizer index 0-255 for AV1.
  uint32_t minQp = 0;
  bool chroma444 = false;  // H.265 only; the other codecs encode 4:2:0
  ColourDescription colour;
};

enum class PictureType { Idr, Intra, Inter };
enum class YuvLayout { NV12, AYUV };

struct EncodedPicture {
  std::vector<uint8_t> bytes;  // Annex B for H.264 and H.265, OBUs for AV1
  PictureType type = PictureType::Inter;
  int averageQp = 0;  // on the codec's own scale (see CodecSettings::minQp)
};

class CodecCore {
 public:
  // Null with `error` set when the codec library refuses the settings.
  static std::unique_ptr<CodecCore> Create(const CodecSettings& settings, std::string* error);
  virtual ~CodecCore() = default;

  const CodecSettings& Settings() const { return settings_; }
  // New rate, frame rate and quantizer floor from the next picture on.
  virtual bool Reconfigure(uint32_t bitrate, uint32_t frameRate, uint32_t minQp) = 0;
  // Encodes the top-left picture of the configured size of 4-byte blue-green-red pixels.
  virtual bool Encode(const uint8_t* bgra, int stride, bool forceIdr, EncodedPicture* out) = 0;
  // Encodes the top-left picture of the configured size already in YUV: NV12 (luma rows at `y`,
  // interleaved chroma rows at `uv`) for 4:2:0 codecs, or packed AYUV (V, U, Y, A bytes at `y`,
  // `uv` unused) for 4:4:4 H.265. False for a layout the codec was not opened for.
  virtual bool EncodeYuv(YuvLayout layout, const uint8_t* y, const uint8_t* uv, int stride,
                         bool forceIdr, EncodedPicture* out) = 0;

 protected:
  explicit CodecCore(const CodecSettings& settings) : settings_(settings) {}
  CodecSettings settings_;
};

// Reads a B8G8R8A8 stand-in texture at least as large as the encode size and encodes it.
bool EncodeTexture(CodecCore& core, dx::ID3D11Texture2D* texture, bool forceIdr,
                   EncodedPicture* out, std::string* error);

}  // namespace gpu::detail
