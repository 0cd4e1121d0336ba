#include "zarn/audio/AudioDevicesPoller.h"

#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {

AudioDevicesPoller& AudioDevicesPoller::Instance() {
  // Runner and poller are made together under the one thread-safe initialisation, so two
  // threads that ask first at the same moment get the same poller. Neither is ever destroyed:
  // the process's last users may still post to them while it ends.
  static AudioDevicesPoller* const poller = new AudioDevicesPoller(
      ThreadRunnerStdThread::Create("com.tevlo.rtaudio.defaultout", ThreadPriority::Normal)
          .release(),
      &CreateRtAudioBackend);
  return *poller;
}

AudioDevicesPoller::AudioDevicesPoller(ThreadRunner* runner, AudioBackendFactory backends)
    : backends_(std::move(backends)), runner_(runner) {
  poller_.Configure(runner, TimeVal(2, 0), [this] { Poll(); });
}

void AudioDevicesPoller::StartPoller() {
  runner_.RunAsync([this] { poller_.StartWithInitialDelay(TimeVal()); });
}

std::optional<std::vector<AudioDeviceInfo>> AudioDevicesPoller::Devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

void AudioDevicesPoller::Poll() {
  std::unique_ptr<AudioBackend> audio = backends_();
  std::vector<AudioDeviceInfo> devices;
  for (const uint32_t id : audio->DeviceIds()) {
    if (auto info = audio->GetDeviceInfo(id)) devices.push_back(std::move(*info));
  }
  {
    std::lock_guard lock(mutex_);
    if (devices_ && *devices_ == devices) return;
    devices_ = devices;
  }
  DevicesChanged(devices);
}

}  // namespace zarn
