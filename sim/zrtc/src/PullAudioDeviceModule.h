#pragma once

#include <mutex>

#include "Object.h"
#include "modules/audio_device/include/audio_device_default.h"

namespace zrtcimpl {

// An audio device module without a device: playout state is tracked, and the host pulls the
// mixed received audio on its own thread.
class PullModule : public webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule> {
 public:
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t StereoPlayout(bool* enabled) const override;

  bool Pull(int32_t bits, int32_t rate, int32_t channels, int32_t frames, int16_t* dst);
  void Script(bool ramp, int32_t failAfter);

 private:
  mutable std::mutex mutex_;
  webrtc::AudioTransport* transport_ = nullptr;
  bool initialized_ = false;
  bool playing_ = false;
  bool ramp_ = false;
  int32_t failAfter_ = -1;
  int16_t next_ = 0;
};

class AdmObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::AudioDeviceModule;
  AdmObject() : Object(kKind), module(rtc::make_ref_counted<PullModule>()) {}
  const rtc::scoped_refptr<PullModule> module;

 private:
  ~AdmObject() override = default;
};

}  // namespace zrtcimpl
