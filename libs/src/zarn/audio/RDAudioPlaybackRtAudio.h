#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zarn/audio/AudioBackend.h"
#include "zarn/audio/AudioDevicesPoller.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/base/DebouncedCancelableRunner.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"

namespace zarn {

// Whether the system's audio stack can play at all: the first call checks, on a thread of its
// own, that COM works and the audio resampler can be created; every call returns that answer.
bool SafeToUseRtAudioPlayback();
// The check itself, on the calling thread, logging to `log` (tests run it on their own).
bool CheckRtAudioPlaybackSafe(Logger::LogComponent& log);

// Plays the viewer's audio on an output device of the host: the first device whose name
// contains `deviceName` and that has outputs, or the default output device when the name is
// empty (then following changes of the device list). The output callback pulls every 5 ms
// buffer through the puller while its `active` flag is true; 5 s after it turns false the
// stream is stopped but kept open. A stream that fails to open is retried 3 s later; one that
// stops calling back for a second is reopened. An output device that cannot be found is an
// error once per streak of failed searches, DEBUG while the streak lasts.
//
// States: idle (no stream), open (a stream, not started), playing (started, watchdog running).
// Everything runs on the owner's runner except the output callback and the library's error
// reports. Finding and opening a device can take the runner for seconds (the library probes
// every sound system and waits for a server that does not answer): give it a runner of its own.
class RDAudioPlaybackRtAudio {
 public:
  struct Seams {
    AudioBackendFactory backends;
    AudioDevicesPoller* poller = nullptr;
    std::function<bool()> safeToUse;
  };

  RDAudioPlaybackRtAudio(const LogComponentPtr& logger, ThreadRunner* runner,
                         std::string deviceName);
  // Test seam: a scripted library, a poller and a safety check of the test's own.
  RDAudioPlaybackRtAudio(const LogComponentPtr& logger, ThreadRunner* runner,
                         std::string deviceName, Seams seams);
  virtual ~RDAudioPlaybackRtAudio();
  RDAudioPlaybackRtAudio(const RDAudioPlaybackRtAudio&) = delete;
  RDAudioPlaybackRtAudio& operator=(const RDAudioPlaybackRtAudio&) = delete;

  // On the runner. Closes any stream and plays from `puller` (nothing when it is empty).
  void SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> puller);
  // The most channels to open; set before the puller first becomes active.
  void SetChannelLimit(uint32_t channels) { channelLimit_ = channels; }
  // Stops the stream (it stays open); synchronous on the runner.
  void StopPlayback();

  // The output callback, on the library's stream thread.
  static int PlaybackCallback(void* output, void* input, uint32_t frames, double streamTime,
                              uint32_t status, void* user);

 private:
  void StartPlayback();
  void OnAudioAvailableChanged();
  void StartOutputDeviceChangePoller();
  void RestartPlayback();
  void CheckPullStall();
  int32_t FindOutputDevice();
  void StopOnRunner();
  static int64_t NowMs();

  LogComponentPtr logger_;
  ThreadRunner* runner_;
  std::unique_ptr<AudioBackend> stream_;
  std::shared_ptr<RDClientAudioStreamPuller> puller_;
  const TimeVal stopDelay_{5, 0};
  std::atomic<int64_t> lastPullMs_{0};
  bool started_ = false;
  const std::string deviceName_;
  RDClientAudioStreamDescription description_{1, 48000, 16, 2};
  DebouncedCancelableRunner delayedStop_;
  uint32_t channelLimit_ = 8;
  RunnerPoller watchdog_;
  TrackedRunner tracked_;
  Seams seams_;
  bool followingDevices_ = false;
  // Since the last search that found the output device, one has failed: the next failure of
  // the streak is logged at DEBUG.
  bool outputDeviceMissing_ = false;
  SignalConnections pullerConnections_;
  SignalConnections ownConnections_;
  signals::signal<void()> error_;
};

}  // namespace zarn
