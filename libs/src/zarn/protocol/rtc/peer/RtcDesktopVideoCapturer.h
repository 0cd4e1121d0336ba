#pragma once

#include <memory>

#include "cricket/VideoCapturer.h"
#include "zarn/base/Signal.h"

namespace zarn {

class RtcControlExtension;
namespace desktopproxy {
struct CaptureSettings;
}

// The session's video capturer, as the peer connections see it. Each captured frame is raised
// once on frameCaptured, on the capturing thread, with the capture time in milliseconds of the
// zrtc library's NTP clock. The frame's buffer carries the frame's zarn::BitmapBuffer as its
// native handle, valid for the duration of the call; the frame's size is the bitmap's.
// A video bridge owns the capturer and deletes it through this class.
class RtcDesktopVideoCapturer : public cricket::VideoCapturer {
 public:
  ~RtcDesktopVideoCapturer() override = default;

  // The capturer's own part of the session's control (capture switches, frame rate, pixel
  // format requests), which the session attaches; none for a capturer without one. The
  // capturer owns it.
  virtual RtcControlExtension* GetControlExtension() { return nullptr; }

  // The session's capture settings; a capturer whose capture runs elsewhere ignores them.
  virtual void SetMaxFrameRate(double /*fps*/) {}
  virtual void SetHardwareYuvConversion(bool /*on*/) {}
  virtual void SetPackedCaptureLayout(bool /*on*/) {}
  // The capture settings shared with the display capture controller.
  virtual void SetCaptureController(std::shared_ptr<desktopproxy::CaptureSettings> /*settings*/) {}

  signals::signal<void(const cricket::VideoFrame*, long long)> frameCaptured;
};

}  // namespace zarn
