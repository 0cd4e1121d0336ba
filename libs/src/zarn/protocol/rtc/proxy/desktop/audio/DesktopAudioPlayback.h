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
// Finding and opening the output device can hold its caller for seconds (the library probes
// every sound system, and waits for a sound server that does not answer), and the older stack
// turns the viewer's audio off after every short silence, so that a playback without a device
// searches again at each return of the audio. On the client's runner, which also starts the
// capture and carries every frame, those searches kept the desktop's video from ever starting.
class DesktopAudioPlayback : public desktopproxy::AudioPlayback {
 public:
  // `seams`, for tests: an audio library, a device poller and a safety check of the test's own.
  DesktopAudioPlayback(const LogComponentPtr& log, const std::string& device,
                       std::optional<RDAudioPlaybackRtAudio::Seams> seams = std::nullopt);
  // Destroys the playback on its runner, after what was handed to it there.
  ~DesktopAudioPlayback() override;
  DesktopAudioPlayback(const DesktopAudioPlayback&) = delete;
  DesktopAudioPlayback& operator=(const DesktopAudioPlayback&) = delete;

  // Synchronous on the playback's runner, so that the channel limit is in place before the
  // puller's first start reaches the playback.
  void SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) override;
  void SetChannelLimit(uint32_t channels) override;
  // Synchronous on the playback's runner: it waits for a device search in progress.
  void StopPlayback() override;

 private:
  std::unique_ptr<ThreadRunnerStdThread> runner_;
  std::unique_ptr<RDAudioPlaybackRtAudio> playback_;
};

}  // namespace zarn
