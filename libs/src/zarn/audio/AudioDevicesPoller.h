#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "zarn/audio/AudioBackend.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"

namespace zarn {

// The process-wide watcher of the audio library's device list: every 2 s, once started, it
// lists the devices on its own thread and, when the list differs from the last one in any field,
// stores it and emits DevicesChanged with it. The first poll always emits. The playback follows
// the default output device through it; the capture extension reports the list to the viewer.
class AudioDevicesPoller {
 public:
  // Made on first use with its own thread, "com.tevlo.rtaudio.defaultout"; never destroyed.
  static AudioDevicesPoller& Instance();

  // Test seam: a scripted library and a runner of the test's own.
  AudioDevicesPoller(ThreadRunner* runner, AudioBackendFactory backends);
  AudioDevicesPoller(const AudioDevicesPoller&) = delete;
  AudioDevicesPoller& operator=(const AudioDevicesPoller&) = delete;

  // Starts polling on the poller's thread, the first poll at once; nothing when it already runs.
  void StartPoller();
  // A copy of the last list, taken under the lock; empty before the first poll.
  std::optional<std::vector<AudioDeviceInfo>> Devices() const;

  // The new list, on the poller's thread.
  signals::signal<void(const std::vector<AudioDeviceInfo>&)> DevicesChanged;

 private:
  void Poll();

  mutable std::mutex mutex_;
  std::optional<std::vector<AudioDeviceInfo>> devices_;  // guarded by mutex_
  AudioBackendFactory backends_;
  RunnerPoller poller_;
  TrackedRunner runner_;
};

}  // namespace zarn
