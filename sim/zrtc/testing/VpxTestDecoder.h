#pragma once

// Test support: a host-side decoder plug-in over libvpx, driven through the flat functions only.
// Decoded pictures travel back in native buffers that carry an I420Frame (see VpxTestEncoder.h).
#include <atomic>
#include <memory>
#include <vector>

#include "VpxTestEncoder.h"
#include "zrtc/zrtc.h"

namespace zrtctest {

struct VpxDecoderCounters {
  std::atomic<int> decoders{0};  // made and not yet done
  std::atomic<int> decodedFrames{0};
  std::atomic<int> failedFrames{0};
};

// A decoder factory plug-in for VP8 and VP9 on libvpx. It lives at least as long as the connection
// factory it is given to; the library owns each decoder it makes.
class VpxDecoderFactory {
 public:
  VpxDecoderFactory();
  ~VpxDecoderFactory();
  VpxDecoderFactory(const VpxDecoderFactory&) = delete;
  VpxDecoderFactory& operator=(const VpxDecoderFactory&) = delete;

  ZRTC_ZarnVideoDecoderFactoryOpaque* handle() const { return handle_; }
  const VpxDecoderCounters& counters() const { return *counters_; }

 private:
  ZRTC_ZarnVideoDecoderFactoryOpaque* handle_;
  std::vector<void*> registrations_;
  std::shared_ptr<VpxDecoderCounters> counters_ = std::make_shared<VpxDecoderCounters>();
};

}  // namespace zrtctest
