#pragma once

#include <memory>
#include <string>

#include "zarn/audio/RDAudioPlaybackRtAudio.h"
#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"

namespace zarn {

// The desktop proxy client's playback of the viewer's audio: the client's calls passed to the
// playback over RtAudio.
class DesktopAudioPlayback : public desktopproxy::AudioPlayback {
 public:
  DesktopAudioPlayback(const LogComponentPtr& log, ThreadRunner* runner, const std::string& device)
      : playback_(log, runner, device) {}

  void SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) override {
    playback_.SetAudioStreamPuller(std::move(puller));
  }
  void SetChannelLimit(uint32_t channels) override { playback_.SetChannelLimit(channels); }
  void StopPlayback() override { playback_.StopPlayback(); }

 private:
  RDAudioPlaybackRtAudio playback_;
};

}  // namespace zarn
