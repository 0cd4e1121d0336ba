#pragma once

#include <memory>

#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"

namespace zarn {

// A connection's video decoder factory for the zrtc library that a session configures: attached
// to the session's control hub, then given its thread setting and where decoded frames are
// stored.
class VideoDecoderFactory : public zrtc::ZarnVideoDecoderFactoryBase, public RtcControlExtension {
 public:
  // The session passes a count of 0 with the flag true.
  virtual void SetThreads(int count, bool flag) = 0;
  // Empty: the factory's decoders keep their own storage.
  virtual void SetBitmapStorageFactory(std::shared_ptr<BitmapStorageFactory> factory) = 0;
};

}  // namespace zarn
