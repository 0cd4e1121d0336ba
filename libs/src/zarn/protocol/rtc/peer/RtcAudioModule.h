/*
 * Joins three parties that may run on different threads: the consumer that emits pulls, the stack
 * that reports packets and registers its callback, and the owner that sets puller and timeout.
 * Audio flows once a puller is attached, a callback is registered and a packet has arrived; these
 * may happen in any order. One mutex covers a pull from start to end, a second covers the small
 * settings, so that packets and settings need not wait for rendering. The device operations keep
 * no state: they log their name, with a few silent exceptions, and give a constant answer.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "webrtc/AudioDeviceModule.h"
#include "zarn/audio/AudioLeftoverRing.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// The older stack's audio device module of one legacy connection. It has no devices: the
// viewer's audio is pulled through the puller, in the consumer's format and frame count, from
// the audio callback the stack registered, always in whole 10-ms chunks; the surplus of the last
// chunk waits in a small ring for the next pull. When no audio packet has come for the silence
// timeout, pulls answer silence and the puller goes inactive. Every other operation is a stub.
// Created as rtc::RefCountedObject<RtcAudioModule>.
class RtcAudioModule : public webrtc::AudioDeviceModule {
 public:
  // In bytes. One 10-ms chunk of 48 kHz 16-bit stereo is 480 * 4 = 1920 bytes, so its largest
  // surplus, 479 frames or 1916 bytes, fits.
  static constexpr size_t kLeftoverCapacity = 4096;
  // Size in bytes of the stack buffer that takes the last chunk of a pull, and the bound given to
  // the format check. 96 kHz 16-bit with 8 channels needs 960 * 16 = 15360 bytes per chunk and is
  // refused.
  static constexpr size_t kScratchSize = 8192;

  // `log` must not be null: the module logs through a child of it named "audiom".
  explicit RtcAudioModule(std::shared_ptr<Logger::LogComponent> log);

  // Pulls reach this module through `puller` from now on; the previous puller gets nothing more.
  // Returns only once no pull through the previous puller runs on another thread. Null detaches.
  void SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller);
  // Counts from the next pull that reads it; a pull that has already copied the old value finishes
  // with that.
  void SetSilenceTimeout(const TimeVal& timeout);
  TimeVal SilenceTimeout() const;
  // Bytes, not frames: 440 kept frames of 16-bit stereo read as 1760.
  uint64_t LeftoverBytes() const { return leftover_.Available(); }

  // The stack's receiving thread: one audio payload arrived; the puller becomes active.
  void OnIncomingAudioPacket() override;

  int64_t TimeUntilNextProcess() override;
  // Has no work to do, since rendering happens inside the pulls; TimeUntilNextProcess accordingly
  // answers a very long wait.
  void Process() override { Stub("Process"); }
  // Ignored without a trace line, unlike the stubs around it.
  void ProcessThreadAttached(webrtc::ProcessThread*) override {}
  // Answers 0 but leaves the out parameter unwritten, as do the other getters here that merely
  // return Stub's result.
  int32_t ActiveAudioLayer(AudioLayer*) const override { return Stub("ActiveAudioLayer"); }
  // Stub is called for its trace line alone. The answer is the same even after EnableBuiltInAEC
  // has returned -1.
  ErrorCode LastError() const override {
    Stub("LastError");
    return kAdmErrNone;
  }
  // The observer is not stored, so this module never calls it.
  int32_t RegisterEventObserver(webrtc::AudioDeviceObserver*) override {
    return Stub("RegisterEventObserver");
  }
  // The stack's callback that pulls read from; null unregisters. Never changes during a pull.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* callback) override;
  int32_t Init() override { return Stub("Init"); }
  int32_t Terminate() override { return Stub("Terminate"); }
  // True from construction on, whether or not Init or Terminate was called.
  bool Initialized() const override { return Stub("Initialized", true); }
  // Zero devices. The cast narrows Stub's default int32_t answer to the interface's type.
  int16_t PlayoutDevices() override { return static_cast<int16_t>(Stub("PlayoutDevices")); }
  int16_t RecordingDevices() override { return static_cast<int16_t>(Stub("RecordingDevices")); }
  int32_t PlayoutDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize],
                            char[webrtc::kAdmMaxGuidSize]) override {
    return Stub("PlayoutDeviceName");
  }
  int32_t RecordingDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize],
                              char[webrtc::kAdmMaxGuidSize]) override {
    return Stub("RecordingDeviceName");
  }
  int32_t SetPlayoutDevice(uint16_t) override { return Stub("SetPlayoutDevice"); }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return Stub("SetPlayoutDevice"); }
  int32_t SetRecordingDevice(uint16_t) override { return Stub("SetRecordingDevice"); }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return Stub("SetRecordingDevice"); }
  int32_t PlayoutIsAvailable(bool*) override { return Stub("PlayoutIsAvailable"); }
  int32_t InitPlayout() override { return Stub("InitPlayout"); }
  // Stays false after InitPlayout has answered 0, because the stubs record nothing.
  bool PlayoutIsInitialized() const override { return Stub("PlayoutIsInitialized", false); }
  int32_t RecordingIsAvailable(bool*) override { return Stub("RecordingIsAvailable"); }
  int32_t InitRecording() override { return Stub("InitRecording"); }
  bool RecordingIsInitialized() const override { return Stub("RecordingIsInitialized", false); }
  int32_t StartPlayout() override { return Stub("StartPlayout"); }
  int32_t StopPlayout() override { return Stub("StopPlayout"); }
  // Stays false after StartPlayout too; whether audio is flowing shows in the puller's active flag
  // instead.
  bool Playing() const override { return Stub("Playing", false); }
  int32_t StartRecording() override { return Stub("StartRecording"); }
  int32_t StopRecording() override { return Stub("StopRecording"); }
  bool Recording() const override { return Stub("Recording", false); }
  int32_t SetAGC(bool) override { return Stub("SetAGC"); }
  bool AGC() const override { return Stub("AGC", false); }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return Stub("SetWaveOutVolume"); }
  int32_t WaveOutVolume(uint16_t*, uint16_t*) const override { return Stub("WaveOutVolume"); }
  int32_t InitSpeaker() override { return Stub("InitSpeaker"); }
  bool SpeakerIsInitialized() const override { return Stub("SpeakerIsInitialized", false); }
  int32_t InitMicrophone() override { return Stub("InitMicrophone"); }
  bool MicrophoneIsInitialized() const override { return Stub("MicrophoneIsInitialized", false); }
  int32_t SpeakerVolumeIsAvailable(bool*) override { return Stub("SpeakerVolumeIsAvailable"); }
  int32_t SetSpeakerVolume(uint32_t) override { return Stub("SetSpeakerVolume"); }
  int32_t SpeakerVolume(uint32_t*) const override { return Stub("SpeakerVolume"); }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return Stub("MaxSpeakerVolume"); }
  int32_t MinSpeakerVolume(uint32_t*) const override { return Stub("MinSpeakerVolume"); }
  // Bypasses Stub, so the call leaves no trace line; the step size stays unwritten.
  int32_t SpeakerVolumeStepSize(uint16_t*) const override { return 0; }
  int32_t MicrophoneVolumeIsAvailable(bool*) override {
    return Stub("MicrophoneVolumeIsAvailable");
  }
  int32_t SetMicrophoneVolume(uint32_t) override { return Stub("SetMicrophoneVolume"); }
  int32_t MicrophoneVolume(uint32_t*) const override { return Stub("MicrophoneVolume"); }
  // Silent like SpeakerVolumeStepSize, with the maximum left unwritten.
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return 0; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return Stub("MinMicrophoneVolume"); }
  int32_t MicrophoneVolumeStepSize(uint16_t*) const override {
    return Stub("MicrophoneVolumeStepSize");
  }
  int32_t SpeakerMuteIsAvailable(bool*) override { return Stub("SpeakerMuteIsAvailable"); }
  int32_t SetSpeakerMute(bool) override { return Stub("SetSpeakerMute"); }
  int32_t SpeakerMute(bool*) const override { return Stub("SpeakerMute"); }
  int32_t MicrophoneMuteIsAvailable(bool*) override { return Stub("MicrophoneMuteIsAvailable"); }
  int32_t SetMicrophoneMute(bool) override { return Stub("SetMicrophoneMute"); }
  int32_t MicrophoneMute(bool*) const override { return Stub("MicrophoneMute"); }
  int32_t MicrophoneBoostIsAvailable(bool*) override { return Stub("MicrophoneBoostIsAvailable"); }
  int32_t SetMicrophoneBoost(bool) override { return Stub("SetMicrophoneBoost"); }
  int32_t MicrophoneBoost(bool*) const override { return Stub("MicrophoneBoost"); }
  // Says yes to stereo, but the channel count that is rendered comes from each pull's description.
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return Yes("StereoPlayoutIsAvailable", available);
  }
  // Switches nothing: StereoPlayout answers true even after a call with false.
  int32_t SetStereoPlayout(bool) override { return Stub("SetStereoPlayout"); }
  int32_t StereoPlayout(bool* enabled) const override { return Yes("StereoPlayout", enabled); }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return Yes("StereoRecordingIsAvailable", available);
  }
  int32_t SetStereoRecording(bool) override { return Stub("SetStereoRecording"); }
  int32_t StereoRecording(bool* enabled) const override { return Yes("StereoRecording", enabled); }
  int32_t SetRecordingChannel(const ChannelType) override { return Stub("SetRecordingChannel"); }
  int32_t RecordingChannel(ChannelType*) const override { return Stub("RecordingChannel"); }
  int32_t SetPlayoutBuffer(const BufferType, uint16_t) override { return Stub("SetPlayoutBuffer"); }
  int32_t PlayoutBuffer(BufferType*, uint16_t*) const override { return Stub("PlayoutBuffer"); }
  // Silent as well: a caller's delay variable keeps the value it had.
  int32_t PlayoutDelay(uint16_t*) const override { return 0; }
  int32_t RecordingDelay(uint16_t*) const override { return Stub("RecordingDelay"); }
  int32_t CPULoad(uint16_t*) const override { return Stub("CPULoad"); }
  int32_t StartRawOutputFileRecording(const char[webrtc::kAdmMaxFileNameSize]) override {
    return Stub("StartRawOutputFileRecording");
  }
  int32_t StopRawOutputFileRecording() override { return Stub("StopRawOutputFileRecording"); }
  int32_t StartRawInputFileRecording(const char[webrtc::kAdmMaxFileNameSize]) override {
    return Stub("StartRawInputFileRecording");
  }
  int32_t StopRawInputFileRecording() override { return Stub("StopRawInputFileRecording"); }
  int32_t SetRecordingSampleRate(const uint32_t) override { return Stub("SetRecordingSampleRate"); }
  int32_t RecordingSampleRate(uint32_t*) const override { return Stub("RecordingSampleRate"); }
  // The rate is not kept; PullAudio renders at the sample rate of the description it is given.
  int32_t SetPlayoutSampleRate(const uint32_t) override { return Stub("SetPlayoutSampleRate"); }
  int32_t PlayoutSampleRate(uint32_t*) const override { return Stub("PlayoutSampleRate"); }
  int32_t ResetAudioDevice() override { return Stub("ResetAudioDevice"); }
  int32_t SetLoudspeakerStatus(bool) override { return Stub("SetLoudspeakerStatus"); }
  int32_t GetLoudspeakerStatus(bool*) const override { return Stub("GetLoudspeakerStatus"); }
  bool BuiltInAECIsAvailable() const override { return Stub("BuiltInAECIsAvailable", false); }
  // The one stub that answers failure, in line with BuiltInAECIsAvailable being false.
  int32_t EnableBuiltInAEC(bool) override { return Stub("EnableBuiltInAEC", -1); }
  bool BuiltInAECIsEnabled() const override { return Stub("BuiltInAECIsEnabled", false); }

 protected:
  // Protected because the reference count owns the object: rtc::RefCountedObject derives from this
  // class and destroys it on the last release.
  ~RtcAudioModule() override;

 private:
  // Logs "zarn::RtcAudioModule::<name>" at TRACE and gives the stub's fixed answer.
  template <typename T = int32_t>
  T Stub(const char* name, T answer = T{}) const {
    // Without an answer argument T falls back to int32_t and the result is 0, as in Stub("Init");
    // Stub("Playing", false) deduces bool.
    log_->Log(Logger::Trace, "zarn::RtcAudioModule::{}", name);
    return answer;
  }
  // The stub for questions answered with true: 0 is the status and the answer goes through `out`,
  // which may be null.
  int32_t Yes(const char* name, bool* out) const {
    Stub(name);
    if (out) *out = true;
    return 0;
  }
  // The puller's pull handler: on the emitting thread, under the module mutex.
  void PullAudio(const RDClientAudioStreamDescription& description, unsigned frames, void* data);

  std::shared_ptr<Logger::LogComponent> log_;
  // Lock order: PullAudio takes stateMutex_ while holding this one, so never take them the other
  // way round. It is held while the callback renders.
  std::mutex mutex_;  // guards the audio callback and every pull
  // Not owned: it has to stay valid until another callback or null is registered. While it is
  // null, a pull returns without touching the consumer's buffer.
  webrtc::AudioTransport* audioCallback_ = nullptr;
  mutable std::mutex stateMutex_;  // guards puller_ and silenceTimeout_; never held in a call out
  // Users copy the pointer under the lock and call through the copy, which keeps a puller alive
  // even if it is replaced meanwhile.
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  // The members declared below are destroyed before this one although a pull uses them, which is
  // why the destructor disconnects explicitly first.
  SignalConnections connections_;
  // Raw sample bytes that PullAudio reads and writes under mutex_, always less than one chunk.
  AudioLeftoverRing<kLeftoverCapacity> leftover_;
  // Atomic so that the receiving thread can stamp a packet without waiting for a pull. The initial
  // 0 lies far in the past, so pulls are silent until the first packet.
  std::atomic<int64_t> lastPacketMs_{0};
  // 0 s and 150000 us, that is 150 ms.
  TimeVal silenceTimeout_{0, 150000};
};

}  // namespace zarn
