/*
 * Forwards the desktop proxy client's capture calls to the session's capturer adapter and display
 * controller. The two classes meet in the shared settings object: the controller puts its capture
 * control there on construction, and the capturer takes it out in SetCaptureController. Frames go
 * the other way, from the adapter's signal to Frame.
 */
#include "zarn/protocol/rtc/proxy/desktop/capture/DesktopCaptureParts.h"

namespace zarn {

DesktopProxyVideoCapturer::DesktopProxyVideoCapturer(const LogComponentPtr& log,
                                                     ThreadRunner* frontRunner)
    : adapter_(log, frontRunner) {
  // A null frame, or one without a native handle, is dropped. The cast is unchecked, so the
  // adapter must emit only frames whose handle points to a BitmapBuffer.
  adapter_.frameCaptured.connect([this](const cricket::VideoFrame* frame, long long time) {
    if (const auto* bitmap =
            frame ? static_cast<const BitmapBuffer*>(frame->GetNativeHandle()) : nullptr)
      Frame(*bitmap, time);
  });
}

void DesktopProxyVideoCapturer::SetControl(std::shared_ptr<RtcControl> control) {
  adapter_.SetControl(std::move(control));
}

void DesktopProxyVideoCapturer::Start() { adapter_.Start(cricket::VideoFormat()); }

void DesktopProxyVideoCapturer::Stop() { adapter_.Stop(); }

void DesktopProxyVideoCapturer::SetMaxFrameRate(double fps) { adapter_.SetMaxFPSCap(fps); }

void DesktopProxyVideoCapturer::SetHardwareYuvConversion(bool on) {
  adapter_.SetHardwareYuvConversion(on);
}

void DesktopProxyVideoCapturer::SetPackedCaptureLayout(bool on) {
  adapter_.SetPackedCaptureLayout(on);
}

void DesktopProxyVideoCapturer::SetCaptureController(
    std::shared_ptr<desktopproxy::CaptureSettings> settings) {
  if (settings && settings->captureControl) adapter_.SetCaptureControl(settings->captureControl);
}

DesktopProxyDisplayCaptureController::DesktopProxyDisplayCaptureController(
    const LogComponentPtr& log)
    : controller_(log), settings_(std::make_shared<desktopproxy::CaptureSettings>()) {
  settings_->captureControl = controller_.GetCaptureControl();
}

void DesktopProxyDisplayCaptureController::SetControl(std::shared_ptr<RtcControl> control) {
  // The flag is set even when no format is present, so a format put into the settings after the
  // first call is not applied.
  if (!initialFormatApplied_) {
    initialFormatApplied_ = true;
    // A conversion result of 0 counts as no format and leaves the control as it was.
    if (settings_->initialEncodingFormat)
      if (const int32_t format = PixelFormatToEncodingFormat(*settings_->initialEncodingFormat))
        controller_.GetCaptureControl()->SetEncodingFormat(format);
  }
  controller_.SetControl(std::move(control));
}

void DesktopProxyDisplayCaptureController::SetAllowPeerToChangePixelFormat(bool allow) {
  controller_.allowPixelFormatChange = allow;
}

}  // namespace zarn
