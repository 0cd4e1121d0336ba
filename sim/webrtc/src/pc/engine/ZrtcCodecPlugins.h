#pragma once

// The real engine's video codec plug-ins: an encoder factory that offers VP8 when the host's
// legacy encoder factory does and wraps each legacy encoder, and a decoder factory that makes no
// decoder (remote video is not decoded). Frames reach the encoders in native buffers made by
// WrapLegacyBuffer, which keep the legacy buffer alive.

#include <memory>
#include <mutex>
#include <vector>

#include "cricket/WebRtcVideoEncoderFactory.h"
#include "webrtc/VideoFrameBuffer.h"
#include "zrtc/zrtc.h"

namespace rtc {
class Thread;
}

namespace webrtc::internal {

// The host's encoder factory as the plug-in reaches it: encoders are made (waited for) and given
// back (posted) on the worker thread, and only while the factory is attached.
struct LegacyEncoderHost {
  LegacyEncoderHost(cricket::WebRtcVideoEncoderFactory* factory, rtc::Thread* worker)
      : factory(factory), worker(worker) {}
  // No encoder is made or given back afterwards; one still alive is then deleted when the
  // engine is done with it.
  void Detach();

  std::mutex mutex;
  cricket::WebRtcVideoEncoderFactory* factory;
  rtc::Thread* const worker;
};

// Engine thread: the plug-ins (+1 each); their callback registrations go to `registrations`,
// which the caller releases before `host` (the pointer itself, which the callbacks read) goes.
ZRTC_ZarnVideoEncoderFactoryOpaque* MakeEncoderPlugin(
    const std::shared_ptr<LegacyEncoderHost>& host, bool offerVp8,
    std::vector<void*>* registrations);
ZRTC_ZarnVideoDecoderFactoryOpaque* MakeNullDecoderPlugin(std::vector<void*>* registrations);

// A native buffer (+1) of the size of `buffer` that carries it until the library drops it.
ZRTC_NativeVideoFrameBufferOpaque* WrapLegacyBuffer(rtc::scoped_refptr<VideoFrameBuffer> buffer);
// The legacy buffer a native buffer of WrapLegacyBuffer carries; null for any other.
rtc::scoped_refptr<VideoFrameBuffer> UnwrapLegacyBuffer(ZRTC_NativeVideoFrameBufferOpaque* native);

}  // namespace webrtc::internal
