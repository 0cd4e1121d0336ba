#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/platform/win/core/ScreenChangeNotify.h"

namespace zarn {

// The viewer's encoding formats (1 i420, 2 i420 10-bit, 3 i420 12-bit, 4 i444, 5 i444 10-bit,
// 6 i444 12-bit) and their pixel formats; any other value maps to 0 either way.
PixelFormat EncodingFormatToPixelFormat(int32_t encodingFormat);
int32_t PixelFormatToEncodingFormat(PixelFormat format);

// Decides in the desktop proxy whether screen capture runs and with which parameters: it stops
// capture while the Windows display configuration changes (until 500 ms after the last change),
// while virtual displays are reconfigured (until 500 ms after they settle) and while the video
// track is paused, keeps the viewer's capture settings and the colour space they make, and
// announces the running state after every change. Used on one thread, the runner given to
// SetRunner (the session control's). Held by shared pointer.
class DesktopScreenCaptureControl {
 public:
  static constexpr TimeVal kFirstEvaluationDelay{0, 250000};
  static constexpr TimeVal kScreenSettleDelay{0, 500000};
  static constexpr TimeVal kVirtualDisplaySettleDelay{0, 500000};

  explicit DesktopScreenCaptureControl(const LogComponentPtr& parent);
  ~DesktopScreenCaptureControl();
  DesktopScreenCaptureControl(const DesktopScreenCaptureControl&) = delete;
  DesktopScreenCaptureControl& operator=(const DesktopScreenCaptureControl&) = delete;

  // Binds the control to `runner` (dropping pending steps), starts following the display
  // changes and evaluates 250 ms later.
  void SetRunner(ThreadRunner* runner);
  void OnVirtualDisplayReconfiguration(bool reconfiguring);
  void StartVideo();
  void SetSelectedDisplayId(const std::string& id);
  void SetRetinaCapture(bool retina);
  void SetEncodingFormat(int32_t format);
  void SetFullRangeCapture(bool fullRange);
  void SetColorPassthrough(bool passthrough);
  void EvaluateCaptureState();

  // Emitted synchronously from EvaluateCaptureState.
  signals::signal<void(bool)> captureRunningChanged;
  signals::signal<void()> displayConfigStable;

  // Read by the capture source when it starts a capturer; `paused` is written by it.
  bool paused = false;
  bool retinaCapture = false;
  bool colorPassthrough = false;
  int32_t encodingFormat = 1;
  colorspace::ColorSpaceInfo colorSpace;
  std::string selectedDisplayId;

  bool IsScreenReconfiguring() const { return screenReconfiguring_; }
  bool IsVirtualMonitorReconfiguring() const { return virtualMonitorReconfiguring_; }

 private:
  void OnScreenConfigWillChange();
  void OnScreenConfigChanged();
  void OnScreenConfigSettled();
  bool DebugOn() const { return log_->IsEnabled(Logger::Debug); }

  LogComponentPtr log_;
  // An announcement clears it: only a changed setting or a changed running state announces
  // again, so evaluations that change nothing do not restart a running capture.
  bool force_ = true;
  bool lastRunning_ = false;
  bool screenReconfiguring_ = false;
  bool virtualMonitorReconfiguring_ = false;
  std::unique_ptr<ScreenChangeNotifyWin> notifier_;
  signals::signal<void()> screenConfigChanged_;
  TrackedRunner evaluationRunner_;
  TrackedRunner virtualDisplayRunner_;
  SignalConnections connections_;
};

}  // namespace zarn
