#include "zarn/protocol/rtc/proxy/desktop/audio/DesktopAudioPlayback.h"

#include "zarn/base/Event.h"

namespace zarn {

DesktopAudioPlayback::DesktopAudioPlayback(const LogComponentPtr& log, const std::string& device,
                                           std::optional<RDAudioPlaybackRtAudio::Seams> seams)
    : log_(log),
      runner_(ThreadRunnerStdThread::Create("com.tevlo.rtaudio.playback", ThreadPriority::Normal)) {
  runner_->RunSync([&] {
    playback_ = seams ? std::make_unique<RDAudioPlaybackRtAudio>(log, runner_.get(), device,
                                                                 std::move(*seams))
                      : std::make_unique<RDAudioPlaybackRtAudio>(log, runner_.get(), device);
  });
}

DesktopAudioPlayback::~DesktopAudioPlayback() {
  // The playback's timers and slots run on its thread: it goes there, between two of them.
  std::shared_ptr<RDAudioPlaybackRtAudio> playback(std::move(playback_));
  if (RunWaiting([playback = std::move(playback)]() mutable { playback.reset(); })) return;
  log_->Log(Logger::Warn, "Audio playback is held in the audio library - leaving it behind");
  // Joining the thread would wait as long as the library does.
  (void)runner_.release();
}

void DesktopAudioPlayback::SetAudioStreamPuller(std::shared_ptr<RDClientAudioStreamPuller> puller) {
  runner_->RunSync([&] { playback_->SetAudioStreamPuller(std::move(puller)); });
}

void DesktopAudioPlayback::SetChannelLimit(uint32_t channels) {
  runner_->RunSync([&] { playback_->SetChannelLimit(channels); });
}

void DesktopAudioPlayback::StopPlayback() {
  // The playback, not this object: a stop still queued when this goes runs before the playback's
  // destruction, which is queued behind it.
  RunWaiting([playback = playback_.get()] { playback->StopPlayback(); });
}

bool DesktopAudioPlayback::RunWaiting(std::function<void()> task) {
  auto done = std::make_shared<Event>();
  runner_->RunAsync(
      [task = std::move(task), done] {
        task();
        done->Set();
      },
      TimeVal());
  return done->Wait(kStopWait, false);
}

}  // namespace zarn
