#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/messages/desktop_proxy.pb.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"

namespace zarn {

// The video source of a session in the RTC session proxy: turns the frames the desktop proxy
// announces (shared-memory frames read in place, or remote-bitmap placeholders) into video
// frames of the peer connection, and switches capture in the desktop proxy on Start and Stop.
// Frames arrive and leave on the server's thread; pixels are never copied here.
class RtcDesktopProxy_Server::VideoCaptureProxy : public RtcDesktopVideoCapturer {
 public:
  VideoCaptureProxy(RtcDesktopProxy_Server* server, const LogComponentPtr& logger);
  ~VideoCaptureProxy() override;

  // cricket::VideoCapturer.
  bool GetBestCaptureFormat(const cricket::VideoFormat& desired,
                            cricket::VideoFormat* best) override;
  cricket::CaptureState Start(const cricket::VideoFormat& format) override;
  bool Pause(bool paused) override;
  void Stop() override;
  bool IsRunning() override { return true; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override;

  // RtcDesktopVideoCapturer: capture runs in the desktop proxy, which has its own settings.
  void SetMaxFrameRate(double) override {}
  void SetHardwareYuvConversion(bool) override {}
  void SetPackedCaptureLayout(bool) override {}
  void SetCaptureController(std::shared_ptr<desktopproxy::CaptureSettings>) override {}

  void OnCapturedFrame(const rtcproto::ClientCapturedSharedMemoryFrameClientMesg& message);
  void OnRemoteBitmapFrame(const BitmapBuffer& bitmap, int64_t captureTime);

  // True on Start, false on Stop.
  sigslot::signal1<bool> SignalCaptureStartStop;

  // How many blocks were attached for frames (diagnostics, tests).
  int BlockAttachCount() const { return blockAttaches_; }

 private:
  void Deliver(BitmapBuffer* bitmap, int64_t captureTime);

  RtcDesktopProxy_Server* server_;
  LogComponentPtr logger_;
  std::shared_ptr<SharedMem> frameBlock_;
  int64_t startTimeNs_ = 0;
  int blockAttaches_ = 0;
  SignalConnections connections_;
};

}  // namespace zarn
