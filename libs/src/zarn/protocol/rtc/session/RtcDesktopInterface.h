#pragma once

#include <memory>

#include "rtc/ScopedRefPtr.h"
#include "webrtc/MediaStreamInterface.h"
#include "zarn/audio/RDClientAudioStreamPuller.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"
#include "zarn/protocol/rtc/session/RtcInputInjector.h"

namespace zarn {

class RemoteEncoderFactory_Client;

// What a session needs from a desktop: the desktop proxy's local desktop in the user's session,
// or the RTC session proxy's desktop-proxy server standing in for it. The session owns what the
// Create operations return and attaches each extension to its control.
class RtcDesktopInterface {
 public:
  virtual ~RtcDesktopInterface() = default;
  virtual std::unique_ptr<RtcControlExtension> CreateClipboardExtension() = 0;
  // The session hands the capturer to its peer connection, which then owns it.
  virtual std::unique_ptr<RtcDesktopVideoCapturer> CreateVideoCapturer() = 0;
  virtual rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack() = 0;
  virtual std::unique_ptr<RtcInputInjector> CreateInputInjector() = 0;
  // Where the connection's playback of the viewer's audio goes.
  virtual std::shared_ptr<RDClientAudioStreamPuller> GetAudioInputPuller() = 0;
  // The encoders that run in the desktop proxy; none where there is no such process.
  virtual std::shared_ptr<RemoteEncoderFactory_Client> GetRemoteEncoderFactory() = 0;
};

}  // namespace zarn
