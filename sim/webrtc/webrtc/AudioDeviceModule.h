/*
 * Declares the abstract boundary between a voice engine and the sound hardware, with no state or
 * behaviour of its own beyond a few empty defaults. Control goes down through AudioDeviceModule,
 * whose calls select devices, prepare them and start or stop the two directions, playout and
 * recording. Audio comes back up through the AudioTransport registered on the module, and faults
 * through the registered AudioDeviceObserver. The module is also a Module, so a process thread can
 * drive it by asking for the remaining wait and then calling Process.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

// A forward declaration is enough because the class is used here only as a pointer.
class ProcessThread;

// Something a process thread drives.
class Module {
 public:
  // Milliseconds until Process wants to run.
  virtual int64_t TimeUntilNextProcess() = 0;
  virtual void Process() = 0;
  // Has an empty body rather than being pure, so an implementation that doesn't care about its
  // thread needn't override it.
  virtual void ProcessThreadAttached(ProcessThread*) {}

 protected:
  // Protected, so code that merely holds a Module pointer cannot delete the object through it; the
  // same pattern recurs in the interfaces below.
  virtual ~Module() = default;
};

// Where an audio device module takes playout audio from and hands recorded audio to.
class AudioTransport {
 public:
  // The samples are untyped and read-only, so the size and channel arguments are the only
  // description of the buffer. newMicLevel is an output, passed by reference so that it needs no
  // null check.
  virtual int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                          size_t nBytesPerSample, size_t nChannels,
                                          uint32_t samplesPerSec, uint32_t totalDelayMS,
                                          int32_t clockDrift, uint32_t currentMicLevel,
                                          bool keyPressed, uint32_t& newMicLevel) = 0;
  // Data runs the opposite way from RecordedDataIsAvailable: the caller supplies the writable
  // buffer and learns through nSamplesOut how much came back. No separate capacity is passed, so
  // the buffer must hold what the caller asks for.
  virtual int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                   uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                                   int64_t* elapsedTimeMs, int64_t* ntpTimeMs) = 0;
  // Mixed received audio for one block, interleaved, into `audioData`; called on the pulling
  // thread.
  virtual void PullRenderData(int bitsPerSample, int sampleRate, size_t numberOfChannels,
                              size_t numberOfFrames, void* audioData, int64_t* elapsedTimeMs,
                              int64_t* ntpTimeMs) = 0;

 protected:
  virtual ~AudioTransport() = default;
};

class AudioDeviceObserver {
 public:
  // Errors and warnings both number from 0, so a bare value is ambiguous: 1 is a playout problem
  // in either enum, and only the method called tells how serious it is.
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1 };
  enum WarningCode { kRecordingWarning = 0, kPlayoutWarning = 1 };
  virtual void OnErrorIsReported(ErrorCode error) = 0;
  virtual void OnWarningIsReported(WarningCode warning) = 0;

 protected:
  virtual ~AudioDeviceObserver() = default;
};

constexpr int kAdmMaxDeviceNameSize = 128;
constexpr int kAdmMaxFileNameSize = 512;
constexpr int kAdmMaxGuidSize = 128;

// The sound devices of one factory. Reference-counted through AddRef and Release (supplied by
// rtc::RefCountedObject). OnIncomingAudioPacket is called on the receiving thread for each
// audio packet that arrives.
class AudioDeviceModule : public Module {
 public:
  enum ErrorCode { kAdmErrNone = 0, kAdmErrArgument = 1 };
  enum AudioLayer {
    kPlatformDefaultAudio = 0,
    kWindowsWaveAudio = 1,
    kWindowsCoreAudio = 2,
    kLinuxAlsaAudio = 3,
    kLinuxPulseAudio = 4,
    kDummyAudio = 5,
  };
  // Negative, so no value equals a uint16_t device index. Keep the enum type when passing one: a
  // plain int -1 would select the index overload and arrive as 65535.
  enum WindowsDeviceType { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };
  enum BufferType { kFixedBufferSize = 0, kAdaptiveBufferSize = 1 };
  enum ChannelType { kChannelLeft = 0, kChannelRight = 1, kChannelBoth = 2 };

  // Const, so a holder of a const pointer can still keep the module alive. Holders must pair it
  // with Release, as the protected destructor rules out delete.
  virtual int AddRef() const = 0;
  virtual int Release() const = 0;

  virtual void OnIncomingAudioPacket() = 0;

  virtual int32_t ActiveAudioLayer(AudioLayer* audioLayer) const = 0;
  virtual ErrorCode LastError() const = 0;
  virtual int32_t RegisterEventObserver(AudioDeviceObserver* eventCallback) = 0;
  // Takes a raw pointer whose protected destructor keeps the module from deleting it through this
  // type, so the transport's lifetime stays with whoever registered it.
  virtual int32_t RegisterAudioCallback(AudioTransport* audioCallback) = 0;

  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;

  // The count is signed while the device indexes are unsigned. Check for a negative result before
  // converting: -1 turned into uint16_t would make a loop run to 65535.
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  // Array bounds in parameters decay to plain pointers, so the compiler doesn't enforce the 128
  // bytes; callers must provide buffers of the full size for both name and guid.
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                    char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;

  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;

  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool* available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;

  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;

  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() const = 0;

  virtual int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) = 0;
  virtual int32_t WaveOutVolume(uint16_t* volumeLeft, uint16_t* volumeRight) const = 0;

  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const = 0;

  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t* maxVolume) const = 0;
  virtual int32_t MinSpeakerVolume(uint32_t* minVolume) const = 0;
  virtual int32_t SpeakerVolumeStepSize(uint16_t* stepSize) const = 0;

  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t* minVolume) const = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t* stepSize) const = 0;

  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool* enabled) const = 0;

  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool* enabled) const = 0;

  virtual int32_t MicrophoneBoostIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool* enabled) const = 0;

  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) const = 0;
  virtual int32_t SetRecordingChannel(const ChannelType channel) = 0;
  virtual int32_t RecordingChannel(ChannelType* channel) const = 0;

  // Default arguments come from the static type of the call, so an override called through its own
  // class gets sizeMS = 0 only if it repeats the default.
  virtual int32_t SetPlayoutBuffer(const BufferType type, uint16_t sizeMS = 0) = 0;
  virtual int32_t PlayoutBuffer(BufferType* type, uint16_t* sizeMS) const = 0;
  virtual int32_t PlayoutDelay(uint16_t* delayMS) const = 0;
  virtual int32_t RecordingDelay(uint16_t* delayMS) const = 0;
  virtual int32_t CPULoad(uint16_t* load) const = 0;

  // The 512 limit counts bytes, not characters: with four-byte UTF-8 characters and a terminating
  // zero, only 127 fit.
  virtual int32_t StartRawOutputFileRecording(const char fileNameUTF8[kAdmMaxFileNameSize]) = 0;
  virtual int32_t StopRawOutputFileRecording() = 0;
  virtual int32_t StartRawInputFileRecording(const char fileNameUTF8[kAdmMaxFileNameSize]) = 0;
  virtual int32_t StopRawInputFileRecording() = 0;

  virtual int32_t SetRecordingSampleRate(const uint32_t samplesPerSec) = 0;
  virtual int32_t RecordingSampleRate(uint32_t* samplesPerSec) const = 0;
  virtual int32_t SetPlayoutSampleRate(const uint32_t samplesPerSec) = 0;
  virtual int32_t PlayoutSampleRate(uint32_t* samplesPerSec) const = 0;

  virtual int32_t ResetAudioDevice() = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool* enabled) const = 0;

  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual bool BuiltInAECIsEnabled() const = 0;

 protected:
  ~AudioDeviceModule() override = default;
};

}  // namespace webrtc
