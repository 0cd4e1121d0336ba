#pragma once

#include <memory>

#include "zarn/protocol/rtc/proxy/desktop/DesktopProxyParts.h"
#include "zarn/protocol/rtc/screencapture/desktop/DesktopVideoCapturerAdapter.h"
#include "zarn/protocol/rtc/screencapture/desktop/DisplayCaptureController.h"

namespace zarn {

// The desktop proxy client's video source: the session's desktop video capturer behind the
// client's seam. Its frames leave through the capturer's one frame signal, handed on to Frame
// as they come (on the session control's runner).
class DesktopProxyVideoCapturer : public desktopproxy::VideoCapturer {
 public:
  // The capturer front emits on `frontRunner`; null takes the calling rtc thread's runner.
  explicit DesktopProxyVideoCapturer(const LogComponentPtr& log,
                                     ThreadRunner* frontRunner = nullptr);

  void SetControl(std::shared_ptr<RtcControl> control) override;
  void Start() override;
  void Stop() override;
  void SetMaxFrameRate(double fps) override;
  void SetHardwareYuvConversion(bool on) override;
  void SetPackedCaptureLayout(bool on) override;
  // Takes the capture control the display capture controller shares through `settings`.
  void SetCaptureController(std::shared_ptr<desktopproxy::CaptureSettings> settings) override;

  DesktopVideoCapturerAdapter& Adapter() { return adapter_; }

 private:
  DesktopVideoCapturerAdapter adapter_;
};

// The display capture controller behind the client's seam. Its settings carry the capture
// control; the first encoding format the client puts there is applied before attaching.
class DesktopProxyDisplayCaptureController : public desktopproxy::DisplayCaptureController {
 public:
  explicit DesktopProxyDisplayCaptureController(const LogComponentPtr& log);

  void SetControl(std::shared_ptr<RtcControl> control) override;
  std::shared_ptr<desktopproxy::CaptureSettings> GetCaptureSettings() override { return settings_; }
  void SetAllowPeerToChangePixelFormat(bool allow) override;

  zarn::DisplayCaptureController& Controller() { return controller_; }

 private:
  zarn::DisplayCaptureController controller_;
  std::shared_ptr<desktopproxy::CaptureSettings> settings_;
  bool initialFormatApplied_ = false;
};

}  // namespace zarn
