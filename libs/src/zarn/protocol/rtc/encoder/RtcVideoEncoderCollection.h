#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn/config/StaticTables.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"

namespace zarn {

// One encoder a collection can make, as the factory lists it.
struct RtcVideoEncoderDescription {
  VideoCodec codec = VideoCodec::None;
  int32_t kind = 0;  // 1 software, 2 hardware
  std::string id;
  std::string displayName;
  std::vector<PixelFormat> pixelFormats;  // the input formats it accepts, in its own order
};

// The smallest creator of encoders: by encoder id.
class RtcVideoEncoderFactory {
 public:
  // A new encoder for `id`, or none when the id is not one of this factory's.
  virtual std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) = 0;
  virtual ~RtcVideoEncoderFactory() = default;
};

// One family of encoders (a GPU vendor's, or a software codec's), held by shared pointer. A
// hardware family probes its hardware on the first GetEncoders and may block the caller meanwhile.
class RtcVideoEncoderCollection : public RtcVideoEncoderFactory {
 public:
  virtual std::vector<RtcVideoEncoderDescription> GetEncoders() = 0;
};

}  // namespace zarn
