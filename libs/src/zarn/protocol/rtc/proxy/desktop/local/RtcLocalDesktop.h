#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/session/RtcDesktopInterface.h"

namespace zarn {

// The desktop of the desktop proxy: makes the session's objects that touch the user's real
// desktop (clipboard, screen capture, input). The caller owns everything it creates. There is no
// audio track here, no viewer-audio puller and no remote encoders.
class RtcLocalDesktop : public RtcDesktopInterface {
 public:
  explicit RtcLocalDesktop(LogComponentPtr log) : log_(std::move(log)) {}

  // Needs the calling thread's rtc runner for the clipboard's results: on a thread without one
  // there is no clipboard extension (null, with an ERROR line).
  std::unique_ptr<RtcControlExtension> CreateClipboardExtension() override;
  std::unique_ptr<RtcDesktopVideoCapturer> CreateVideoCapturer() override;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack() override { return nullptr; }
  std::unique_ptr<RtcInputInjector> CreateInputInjector() override;
  std::shared_ptr<RDClientAudioStreamPuller> GetAudioInputPuller() override { return {}; }
  std::shared_ptr<RemoteEncoderFactory_Client> GetRemoteEncoderFactory() override { return {}; }

 private:
  LogComponentPtr log_;
};

}  // namespace zarn
