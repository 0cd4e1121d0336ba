#pragma once

#include <memory>
#include <vector>

#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

namespace zarn {

// The factories a zrtc peer connection holds until it is given real ones: they advertise the
// library's built-in formats but make no encoder or decoder.
class NullZarnVideoEncoderFactory : public zrtc::ZarnVideoEncoderFactoryBase {
 public:
  std::unique_ptr<zrtc::ZarnVideoEncoder> CreateVideoEncoder(zrtc::SdpVideoFormat&) override {
    return nullptr;
  }
  std::vector<zrtc::SdpVideoFormat> GetSupportedFormats() override {
    return zrtc::ZarnVideoEncoderFactory::GetBuiltInSupportedVideoFormats();
  }
};

class NullZarnVideoDecoderFactory : public zrtc::ZarnVideoDecoderFactoryBase {
 public:
  std::unique_ptr<zrtc::ZarnVideoDecoder> CreateVideoDecoder(zrtc::SdpVideoFormat&) override {
    return nullptr;
  }
  std::vector<zrtc::SdpVideoFormat> GetSupportedFormats() override {
    return zrtc::ZarnVideoDecoderFactory::GetBuiltInSupportedVideoFormats();
  }
};

}  // namespace zarn
