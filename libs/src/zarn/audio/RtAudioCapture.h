#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "zarn/audio/AudioBackend.h"
#include "zarn/audio/MappedRingBuffer.h"
#include "zarn/audio/PCMAudioFormat.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// Captures the host's system audio into the shared capture ring. The capture extension talks to
// this interface only, so that it does not depend on the audio library.
class LocalAudioCaptureInterface {
 public:
  virtual ~LocalAudioCaptureInterface() = default;
  // The owner's runner: every operation is called there and every signal delivered there.
  virtual void SetThreadRunner(ThreadRunner* runner) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual std::shared_ptr<AudioRingBuffer> GetRingBuffer() = 0;
  // Used from the next Start; a running capture keeps the ring it started with.
  virtual void SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring) = 0;
  virtual void SetMaxChannels(uint32_t channels) = 0;
  // The device to capture from the next Start on, instead of the default.
  virtual void SetDeviceID(uint32_t id) = 0;
  // Back to the default device from the next Start on.
  virtual void ClearDeviceID() = 0;
  virtual bool IsCapturing() = 0;

  signals::signal<void(uint32_t)> CaptureStarted;              // the device id
  signals::signal<void(const PCMAudioFormat&)> AudioCaptured;  // after every buffer
};

// The capture over RtAudio. It captures only what an output device plays (the default one unless
// a device is set): through the device's monitor source where the system lists one, else by
// opening the output itself as an input, which the library turns into a loopback of what it
// plays. A device without outputs, or one that also has inputs and no monitor (opening it would
// record its microphone), is not captured. With `useDefaultInput` it records the default input
// device instead, as it is. Every call into the library after the instance is made runs on one
// process-wide runner, "rtaudio_control", so that a slow driver never blocks the owner and a stop
// and the next start never overlap in the library. The stream thread copies each buffer (5 ms)
// into the ring and announces it; nothing there waits or takes a lock.
class RtAudioCapture : public LocalAudioCaptureInterface {
 public:
  struct CaptureContext;

  RtAudioCapture(const LogComponentPtr& logger, bool useDefaultInput);
  // Test seam: a scripted library and a control runner of the test's own.
  RtAudioCapture(const LogComponentPtr& logger, bool useDefaultInput, AudioBackendFactory backends,
                 ThreadRunner* controlRunner);
  ~RtAudioCapture() override;
  RtAudioCapture(const RtAudioCapture&) = delete;
  RtAudioCapture& operator=(const RtAudioCapture&) = delete;

  void SetThreadRunner(ThreadRunner* runner) override;
  void Start() override;
  void Stop() override;
  std::shared_ptr<AudioRingBuffer> GetRingBuffer() override;
  void SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring) override;
  void SetMaxChannels(uint32_t channels) override;
  void SetDeviceID(uint32_t id) override;
  void ClearDeviceID() override;
  bool IsCapturing() override;

  // Waits at most `timeout` for the control runner to run everything posted to it so far; true
  // when it did. The desktop proxy calls it when it quits, after Stop.
  static bool DrainAudioControlThread(const TimeVal& timeout);
  // The same on a given runner (tests).
  static bool DrainRunner(ThreadRunner* runner, const TimeVal& timeout);
  // The process-wide control runner, made by the first caller and never destroyed.
  static ThreadRunner* AudioControlRunner();

 protected:
  void StartWithDeviceID(std::optional<uint32_t> id);

 private:
  LogComponentPtr logger_;
  std::shared_ptr<CaptureContext> context_;
  std::shared_ptr<AudioRingBuffer> ring_;
  uint32_t maxChannels_ = 8;
  bool capturing_ = false;
  std::optional<uint32_t> deviceId_;
  const bool useDefaultInput_;
  AudioBackendFactory backends_;
  ThreadRunner* controlRunner_;
  ThreadRunner* runner_ = nullptr;
  SignalConnections connections_;
};

}  // namespace zarn
