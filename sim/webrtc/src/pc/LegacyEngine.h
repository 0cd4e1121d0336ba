#pragma once

#include "webrtc/PeerConnectionInterface.h"

namespace webrtc::internal {

// An engine behind the factory API: the real one over the zrtc library, or the scripted one of
// the tests.
class LegacyEngine {
 public:
  virtual ~LegacyEngine() = default;
  // Takes over both codec factories (also on failure). Null when the engine refuses.
  virtual rtc::scoped_refptr<PeerConnectionFactoryInterface> CreateFactory(
      rtc::Thread* workerThread, rtc::Thread* signalingThread, AudioDeviceModule* audioDevice,
      cricket::WebRtcVideoEncoderFactory* encoderFactory,
      cricket::WebRtcVideoDecoderFactory* decoderFactory) = 0;
};

LegacyEngine& ScriptedEngine();
// Null when the zrtc library cannot be used.
LegacyEngine* ZrtcEngine();

}  // namespace webrtc::internal
