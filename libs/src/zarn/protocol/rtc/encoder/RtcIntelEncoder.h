#pragma once

// H.264, H.265 and AV1 on an Intel GPU through the oneVPL interface: the composed BGRA texture
// is imported into the session, converted by its video processing stage and encoded there.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/session/video/EncoderQualityTracker.h"

namespace zarn {

// The Intel collection: "intel.enc.1" (H.264), "intel.enc.2" (H.265, also 4:4:4 where the
// runtime lists AYUV for textures) and "intel.enc.3" (AV1), as far as the runtime offers them;
// probed once.
class RtcIntelEncoderFactory : public RtcVideoEncoderCollection {
 public:
  // Adapter vendor ids of Intel GPUs.
  static const std::vector<uint32_t>& IntelVendors();
  // (bitrate threshold in bit/s, quantizer) of H.264 and H.265, and of AV1.
  static const EncoderQualityTracker::QualityTable& QualityTable(VideoCodec codec);

  explicit RtcIntelEncoderFactory(const LogComponentPtr& parent);
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override;
  std::vector<RtcVideoEncoderDescription> GetEncoders() override;
  static std::vector<RtcVideoEncoderDescription> ProbeEncoders(const LogComponentPtr& log);

 private:
  LogComponentPtr log_;
  std::mutex mutex_;
  bool probed_ = false;
  std::vector<RtcVideoEncoderDescription> encoders_;
};

}  // namespace zarn
