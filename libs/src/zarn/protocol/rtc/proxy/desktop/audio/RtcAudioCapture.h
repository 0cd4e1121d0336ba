#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/audio/AudioDevicesPoller.h"
#include "zarn/audio/MappedRingBuffer.h"
#include "zarn/audio/PCMAudioFormat.h"
#include "zarn/audio/RtAudioCapture.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/messages/media.pb.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"

namespace zarn {

// Whether the system's media platform is installed ("mfplat.dll" exporting "MFStartup"; looked
// up, never called). The answer is found once and kept, and its absence is reported once.
class MediaPlatformProbe {
 public:
  // The process's one probe.
  static MediaPlatformProbe& Process();

  bool Present();
  // True the first time only.
  bool FirstMissingReport() { return !reported_.exchange(true); }

 private:
  std::once_flag once_;
  bool present_ = false;
  std::atomic<bool> reported_{false};
};

// The name the viewer is shown for a device: what follows the first colon, trimmed ("Speakers:
// Realtek Audio " → "Realtek Audio"), or the whole name when it has no colon.
std::string AudioDeviceDisplayName(const std::string& name);

// The session's audio capture: runs the system audio capture, restarts it when it freezes or
// failed while an output device exists, tells the viewer the host's devices whenever they change
// and which device feeds the track on every start, and lets the viewer pick the device among the
// outputs it was offered; the pick stays with that device through later lists while it is listed.
// Everything runs on the given runner except the device-list slot, which runs on the control's.
class RtcAudioCaptureImpl : public RtcControlExtension {
 public:
  struct Seams {
    std::unique_ptr<LocalAudioCaptureInterface> capture;
    AudioDevicesPoller* poller = nullptr;
    MediaPlatformProbe* mediaPlatform = nullptr;
  };

  RtcAudioCaptureImpl(const LogComponentPtr& logger, ThreadRunner* runner, const std::string&, bool,
                      const std::string&, uint32_t maxChannels);
  // Test seam: the capture, the devices poller and the media platform probe of the test's own.
  RtcAudioCaptureImpl(const LogComponentPtr& logger, ThreadRunner* runner, uint32_t maxChannels,
                      Seams seams);
  ~RtcAudioCaptureImpl() override;

  void SetControl(std::shared_ptr<RtcControl> control) override;
  void SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring);
  void Start();
  void Stop();

  // After every captured buffer, with its format.
  signals::signal<void(const PCMAudioFormat&)> AudioCaptured;

 private:
  void CheckCapture();
  void SendAudioDevices(const std::vector<AudioDeviceInfo>& devices);
  void SendAudioTrackSource(uint32_t deviceId);
  void ApplyAudioCaptureDevice(const rtcproto::SetAudioCaptureDevice& request);
  void RecheckChosenDevice();
  void SendToViewer(const rtcproto::AudioCaptureServerMesg& message);

  LogComponentPtr logger_;
  ThreadRunner* runner_;
  std::shared_ptr<RtcControl> control_;
  std::unique_ptr<LocalAudioCaptureInterface> capture_;
  std::shared_ptr<AudioRingBuffer> ring_;
  const std::string trackId_ = "desktopaudio";
  bool wanted_ = false;
  TimeVal lastAudio_;
  RunnerPoller checkPoller_;
  AudioDevicesPoller* poller_;
  MediaPlatformProbe* mediaPlatform_;
  // The ids the viewer was last offered with output channels, with the devices' names: the only
  // ones it may pick, so that a viewer cannot switch the capture to a microphone. Empty until a
  // list was sent.
  std::optional<std::map<uint32_t, std::string>> offeredOutputs_;
  // The device the viewer picked. An id is an index into the library's list, which names another
  // device once the list changes: every new list finds the device again by its name, or the
  // capture goes back to the default output.
  struct ChosenDevice {
    uint32_t id = 0;
    std::string name;
  };
  std::optional<ChosenDevice> chosen_;
  // A request that came before any list was sent, applied once one is.
  std::optional<rtcproto::SetAudioCaptureDevice> heldRequest_;
  SignalConnections controlConnections_;
  SignalConnections captureConnections_;
};

// The extension the desktop proxy attaches to its control; the capture itself is the
// implementation's.
class RtcAudioCapture : public desktopproxy::AudioCapture {
 public:
  RtcAudioCapture(const LogComponentPtr& logger, ThreadRunner* runner, const std::string& a, bool b,
                  const std::string& c, uint32_t maxChannels);
  explicit RtcAudioCapture(std::unique_ptr<RtcAudioCaptureImpl> impl);
  ~RtcAudioCapture() override;

  void SetControl(std::shared_ptr<RtcControl> control) override { impl_->SetControl(control); }
  void SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring) override {
    impl_->SetRingBuffer(std::move(ring));
  }
  void Start() override { impl_->Start(); }
  void Stop() override { impl_->Stop(); }
  RtcAudioCaptureImpl& Impl() { return *impl_; }

 private:
  std::unique_ptr<RtcAudioCaptureImpl> impl_;
  SignalConnections connections_;
};

}  // namespace zarn
