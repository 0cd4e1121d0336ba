#pragma once

#include <memory>
#include <mutex>

#include "webrtc/AudioDeviceModule.h"
#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/peer/RDClientAudioStreamPuller.h"

namespace zarn {

// The older stack's audio device module of one legacy connection. It has no devices: playback
// of the viewer's audio goes through the puller, which pulls the stack's mixed received audio
// from the transport the stack registered. Created as rtc::RefCountedObject<RtcAudioModule>.
class RtcAudioModule : public webrtc::AudioDeviceModule {
 public:
  explicit RtcAudioModule(std::shared_ptr<Logger::LogComponent> log);

  // Playback pulls the viewer's audio through `puller` from now on; the previous puller gets no
  // more audio. Null detaches.
  void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller);
  void SetGap(const TimeVal& gap);
  TimeVal Gap() const;

  // The stack's receiving thread: one audio packet arrived; the puller is marked present.
  void OnIncomingAudioPacket() override;

  int64_t TimeUntilNextProcess() override { return 1000; }
  void Process() override {}
  int32_t ActiveAudioLayer(AudioLayer* layer) const override;
  ErrorCode LastError() const override { return kAdmErrNone; }
  int32_t RegisterEventObserver(webrtc::AudioDeviceObserver*) override { return 0; }
  // The stack's transport; playback pulls from it. Null unregisters, after any pull in progress.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override { return 0; }
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize],
                            char[webrtc::kAdmMaxGuidSize]) override {
    return -1;
  }
  int32_t RecordingDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize],
                              char[webrtc::kAdmMaxGuidSize]) override {
    return -1;
  }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool* available) override { return Answer(available, true); }
  int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return true; }
  int32_t RecordingIsAvailable(bool* available) override { return Answer(available, false); }
  int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override { return 0; }
  int32_t StopPlayout() override { return 0; }
  bool Playing() const override { return true; }
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t SetAGC(bool) override { return 0; }
  bool AGC() const override { return false; }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return -1; }
  int32_t WaveOutVolume(uint16_t*, uint16_t*) const override { return -1; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool* available) override { return Answer(available, false); }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerVolumeStepSize(uint16_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override { return Answer(available, false); }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeStepSize(uint16_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* available) override { return Answer(available, false); }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* available) override { return Answer(available, false); }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
  int32_t MicrophoneBoostIsAvailable(bool* available) override { return Answer(available, false); }
  int32_t SetMicrophoneBoost(bool) override { return -1; }
  int32_t MicrophoneBoost(bool*) const override { return -1; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return Answer(available, true);
  }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool* enabled) const override { return Answer(enabled, true); }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return Answer(available, false);
  }
  int32_t SetStereoRecording(bool) override { return -1; }
  int32_t StereoRecording(bool* enabled) const override { return Answer(enabled, false); }
  int32_t SetRecordingChannel(const ChannelType) override { return -1; }
  int32_t RecordingChannel(ChannelType*) const override { return -1; }
  int32_t SetPlayoutBuffer(const BufferType, uint16_t) override { return 0; }
  int32_t PlayoutBuffer(BufferType*, uint16_t*) const override { return -1; }
  int32_t PlayoutDelay(uint16_t* delayMs) const override;
  int32_t RecordingDelay(uint16_t* delayMs) const override;
  int32_t CPULoad(uint16_t* load) const override;
  int32_t StartRawOutputFileRecording(const char[webrtc::kAdmMaxFileNameSize]) override {
    return -1;
  }
  int32_t StopRawOutputFileRecording() override { return 0; }
  int32_t StartRawInputFileRecording(const char[webrtc::kAdmMaxFileNameSize]) override {
    return -1;
  }
  int32_t StopRawInputFileRecording() override { return 0; }
  int32_t SetRecordingSampleRate(const uint32_t) override { return -1; }
  int32_t RecordingSampleRate(uint32_t*) const override { return -1; }
  int32_t SetPlayoutSampleRate(const uint32_t) override { return -1; }
  int32_t PlayoutSampleRate(uint32_t*) const override { return -1; }
  int32_t ResetAudioDevice() override { return 0; }
  int32_t SetLoudspeakerStatus(bool) override { return -1; }
  int32_t GetLoudspeakerStatus(bool*) const override { return -1; }
  bool BuiltInAECIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  bool BuiltInAECIsEnabled() const override { return false; }

 protected:
  ~RtcAudioModule() override;

 private:
  static int32_t Answer(bool* out, bool value) {
    if (!out) return -1;
    *out = value;
    return 0;
  }
  bool Pull(const RDClientAudioStreamPuller::StreamDescription& description, uint32_t frames,
            void* out);

  std::shared_ptr<Logger::LogComponent> log_;
  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  TimeVal gap_;
  bool initialized_ = false;
  std::mutex transportMutex_;  // held while the transport is called
  webrtc::AudioTransport* transport_ = nullptr;
};

}  // namespace zarn
