/*
 * Creates peer connection factories through either the scripted engine or the zrtc one, as chosen
 * by a process-wide flag.
 */
#include "LegacyEngine.h"

#include <atomic>

#include "cricket/WebRtcVideoDecoderFactory.h"
#include "cricket/WebRtcVideoEncoderFactory.h"
#include "rtc/Logging.h"
#include "webrtc/PeerConnectionSim.h"

namespace webrtc {
namespace {

std::atomic<bool> gScripted{false};

}  // namespace

namespace sim {

void UseScriptedEngine(bool scripted) { gScripted.store(scripted); }
bool UsingScriptedEngine() { return gScripted.load(); }

}  // namespace sim

rtc::scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory(
    rtc::Thread* workerThread, rtc::Thread* signalingThread, AudioDeviceModule* audioDevice,
    cricket::WebRtcVideoEncoderFactory* encoderFactory,
    cricket::WebRtcVideoDecoderFactory* decoderFactory) {
  // The flag is read at every call, so switching engines affects later factories and leaves
  // existing ones alone.
  internal::LegacyEngine* engine =
      gScripted.load() ? &internal::ScriptedEngine() : internal::ZrtcEngine();
  if (!engine) {
    rtc::LogMessage::Log(
        rtc::LS_ERROR, "No real-time engine available: the peer connection factory is not created");
    // CreateFactory takes over both codec factories even when it fails. Deleting them here gives
    // callers the same rule without an engine: they never free them.
    delete encoderFactory;
    delete decoderFactory;
    return nullptr;
  }
  return engine->CreateFactory(workerThread, signalingThread, audioDevice, encoderFactory,
                               decoderFactory);
}

}  // namespace webrtc
