/*
 * Models an audio output without a device. The engine registers a transport and switches playout
 * on or off; the host then calls Pull on its own thread to fetch one 10 ms block of 16-bit
 * samples. The exported function checks the block's shape first, so Pull can rely on it. Playout
 * state, transport and test script share one mutex. A pull during playout that gets no audio from
 * the transport still succeeds, with silence.
 */
#include "PullAudioDeviceModule.h"

#include <algorithm>
#include <cstring>

#include "Export.h"
#include "Journal.h"
#include "PeerConnectionObject.h"
#include "zrtc/ZrtcSim.h"

namespace zrtcimpl {

int32_t PullModule::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  std::lock_guard lock(mutex_);
  transport_ = transport;
  return 0;
}

int32_t PullModule::InitPlayout() {
  std::lock_guard lock(mutex_);
  initialized_ = true;
  return 0;
}

bool PullModule::PlayoutIsInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

int32_t PullModule::StartPlayout() {
  std::lock_guard lock(mutex_);
  // The engine starts playout again after a stop without initialising it first.
  initialized_ = true;
  playing_ = true;
  return 0;
}

int32_t PullModule::StopPlayout() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  // Clearing this too makes PlayoutIsInitialized false after a stop, until InitPlayout or
  // StartPlayout sets it again.
  initialized_ = false;
  return 0;
}

bool PullModule::Playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

int32_t PullModule::StereoPlayoutIsAvailable(bool* available) const {
  *available = true;
  return 0;
}

int32_t PullModule::StereoPlayout(bool* enabled) const {
  *enabled = true;
  return 0;
}

// A negative failAfter disables failures, 0 fails each pull, and 2 lets two pulls past this check
// before the rest fail. Scripting again restarts the ramp at 0.
void PullModule::Script(bool ramp, int32_t failAfter) {
  std::lock_guard lock(mutex_);
  ramp_ = ramp;
  failAfter_ = failAfter;
  next_ = 0;
}

bool PullModule::Pull(int32_t /*bits: always 16*/, int32_t rate, int32_t channels, int32_t frames,
                      int16_t* dst) {
  // Held through NeedMorePlayData, so the transport cannot be swapped during a pull. The mutex is
  // not recursive: the transport must not call back into this module from there.
  std::lock_guard lock(mutex_);
  if (failAfter_ == 0) {
    return false;
  }
  if (failAfter_ > 0) --failAfter_;
  if (ramp_) {
    // The ramp needs neither transport nor playout. With 480 stereo frames the first pull yields 0
    // to 959 and the next starts at 960; after 32767 it continues at -32768.
    for (int32_t i = 0; i < frames * channels; ++i) dst[i] = next_++;
    return true;
  }
  if (transport_ == nullptr || !playing_) {
    return false;
  }
  // The transport is asked for at most two channels. Mono and stereo go straight into dst; wider
  // layouts pass through the local buffer.
  const int32_t pulled = std::min(channels, 2);
  int16_t stereo[2 * 480 * 4];  // up to 10 ms of 192 kHz stereo
  int16_t* out = channels == pulled ? dst : stereo;
  size_t samplesOut = 0;
  int64_t elapsedMs = 0;
  int64_t ntpMs = 0;
  if (transport_->NeedMorePlayData(static_cast<size_t>(frames), sizeof(int16_t) * pulled,
                                   static_cast<size_t>(pulled), static_cast<uint32_t>(rate), out,
                                   samplesOut, &elapsedMs, &ntpMs) != 0 ||
      samplesOut == 0) {
    std::memset(out, 0, sizeof(int16_t) * pulled * frames);  // nothing arrived: silence
  }
  if (out != dst) {
    // With 6 channels, frame 1 fills dst[6] and dst[7], and dst[8] to dst[11] stay zero.
    std::memset(dst, 0, sizeof(int16_t) * channels * frames);
    for (int32_t f = 0; f < frames; ++f) {
      dst[f * channels] = stereo[f * 2];
      dst[f * channels + 1] = stereo[f * 2 + 1];
    }
  }
  return true;
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_AudioDeviceModuleOpaque* ZRTC_ZarnAudioDeviceModule_Create(void) {
  if (ShouldFail("ZRTC_ZarnAudioDeviceModule_Create")) {
    return nullptr;
  }
  return Give<ZRTC_AudioDeviceModuleOpaque>(new AdmObject);
}

ZRTC_EXPORT bool ZRTC_AudioDeviceModule_Pull(ZRTC_AudioDeviceModuleOpaque* adm,
                                             int32_t bitsPerSample, int32_t sampleRate,
                                             int32_t channels, int32_t frames, void* dst) {
  static constexpr const char* kFn = "ZRTC_AudioDeviceModule_Pull";
  auto* a = As<AdmObject>(adm, kFn);
  if (a == nullptr) {
    return false;
  }
  // Exactly 10 ms is accepted: 480 frames need a rate of 48000. The limit of 1920 frames keeps a
  // stereo block within Pull's 3840-sample local buffer.
  if (dst == nullptr || bitsPerSample != 16 || frames <= 0 || frames > 1920 ||
      static_cast<int64_t>(frames) * 100 != sampleRate || channels < 1 || channels > 8) {
    // Built only here: a pull that is served allocates nothing.
    const std::string shape =
        " bits=" + std::to_string(bitsPerSample) + " rate=" + std::to_string(sampleRate) +
        " channels=" + std::to_string(channels) + " frames=" + std::to_string(frames);
    JournalLine(std::string(kFn) + " refused:" + shape);
    return false;
  }
  if (ShouldFail(kFn)) {
    return false;
  }
  return a->module->Pull(bitsPerSample, sampleRate, channels, frames, static_cast<int16_t*>(dst));
}

ZRTC_EXPORT void ZRTC_PeerConnection_SetAudioPlayout(ZRTC_PeerConnectionOpaque* pc, bool playout) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_SetAudioPlayout";
  auto* p = As<PeerConnectionObject>(pc, kFn);
  if (p == nullptr || !p->pc) {
    return;
  }
  JournalLine(std::string(kFn) + (playout ? " 1" : " 0"));
  p->pc->SetAudioPlayout(playout);
}

ZRTC_EXPORT bool ZRTC_Sim_ScriptPull(ZRTC_AudioDeviceModuleOpaque* adm, bool ramp,
                                     int32_t failAfter) {
  auto* a = As<AdmObject>(adm, "ZRTC_Sim_ScriptPull");
  if (a == nullptr) return false;
  a->module->Script(ramp, failAfter);
  return true;
}
