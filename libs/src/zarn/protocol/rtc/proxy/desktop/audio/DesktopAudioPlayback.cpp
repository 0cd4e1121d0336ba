#include "zarn/protocol/rtc/proxy/desktop/audio/DesktopAudioPlayback.h"

namespace zarn {

DesktopAudioPlayback::DesktopAudioPlayback(const LogComponentPtr& log, const std::string& device,
                                           std::optional<RDAudioPlaybackRtAudio::Seams> seams)
    : runner_(ThreadRunnerStdThread::Create("com.tevlo.rtaudio.playback", ThreadPriority::Normal)) {
  runner_->RunSync([&] {
    playback_ = seams ? std::make_unique<RDAudioPlaybackRtAudio>(log, runner_.get(), device,
                                                                 std::move(*seams))
                      : std::make_unique<RDAudioPlaybackRtAudio>(log, runner_.get(), device);
  });
}

DesktopAudioPlayback::~DesktopAudioPlayback() {
  // The playback's timers and slots run on its runner: it goes there, between two of them.
  runner_->RunSync([this] { playback_.reset(); });
}

void DesktopAudioPlayback::SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) {
  runner_->RunSync([&] { playback_->SetAudioStreamPuller(std::move(puller)); });
}

void DesktopAudioPlayback::SetChannelLimit(uint32_t channels) {
  runner_->RunSync([&] { playback_->SetChannelLimit(channels); });
}

void DesktopAudioPlayback::StopPlayback() { playback_->StopPlayback(); }

}  // namespace zarn
