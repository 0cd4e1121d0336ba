#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zarn/audio/RDAudioPlaybackRtAudio.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"

namespace zarn {

// The desktop proxy client's playback of the viewer's audio: the client's calls passed to the
// playback over RtAudio, which lives on a thread of its own, "com.tevlo.rtaudio.playback".
// Finding and opening the output device can hold its caller for seconds, or for good (the
// library probes every sound system and waits for a sound server that does not answer), and the
// older stack turns the viewer's audio off after every short silence, so that a playback without
// a device searches again at each return of the audio. On the client's runner, which also starts
// the capture and carries every frame, those searches kept the desktop's video from starting.
class DesktopAudioPlayback : public desktopproxy::AudioPlayback {
 public:
  // How long the client waits for the playback's thread to stop or destroy the playback.
  static constexpr TimeVal kStopWait{2, 0};

  // `seams`, for tests: an audio library, a device poller and a safety check of the test's own.
  DesktopAudioPlayback(const LogComponentPtr& log, const std::string& device,
                       std::optional<RDAudioPlaybackRtAudio::Seams> seams = std::nullopt);
  // Destroys the playback on its thread, waiting at most kStopWait: a thread held in the library
  // is left to destroy it if it ever returns, and to the end of the process otherwise.
  ~DesktopAudioPlayback() override;
  DesktopAudioPlayback(const DesktopAudioPlayback&) = delete;
  DesktopAudioPlayback& operator=(const DesktopAudioPlayback&) = delete;

  // Synchronous on the playback's thread, so that the channel limit is in place before the
  // puller's first start reaches the playback. The client calls them as it makes the playback,
  // while the thread has nothing else to do.
  void SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) override;
  void SetChannelLimit(uint32_t channels) override;
  // Stops the stream on the playback's thread, waiting at most kStopWait.
  void StopPlayback() override;

 private:
  // Runs `task` on the playback's thread and waits for it at most kStopWait; false when it has
  // not run by then (it still runs, should the thread ever come back).
  bool RunWaiting(std::function<void()> task);

  LogComponentPtr log_;
  std::unique_ptr<ThreadRunnerStdThread> runner_;
  std::unique_ptr<RDAudioPlaybackRtAudio> playback_;
};

}  // namespace zarn
