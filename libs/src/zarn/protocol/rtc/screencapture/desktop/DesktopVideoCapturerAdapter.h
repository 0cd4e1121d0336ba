#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/stats.pb.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"
#include "zarn/protocol/rtc/screencapture/FrameRateGovernor.h"
#include "zarn/protocol/rtc/screencapture/desktop/DesktopScreenCaptureControl.h"
#include "zarn/protocol/rtc/screencapture/win/ScreenCaptureWin.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"
#include "zarn/protocol/rtc/session/systemwake/RtcSystemWake.h"

namespace zarn {

class RtcControl;

// The video source of the local desktop in the desktop proxy. It owns the Windows capturer
// front and the compositor that holds the captured screens, follows the capture control's
// decision (capture starts only when the control announces that it runs), paces the sends with
// a frame rate governor and raises every composed frame on frameCaptured, on the control's
// runner, stamped with the zrtc NTP clock in milliseconds (strictly increasing). It tells the
// viewer which displays it may capture (only when that changes) and the connection's processes
// after every evaluation, and keeps the viewer to the allowed display when one is set.
//
// Call order: SetCaptureControl, SetControl, SetMaxFPSCap, then the two switches.
class DesktopVideoCapturerAdapter : public RtcDesktopVideoCapturer, public RtcControlExtension {
 public:
  static constexpr double kDefaultFpsCap = 500.0;
  static constexpr double kMaxLegacyFps = 60.0;
  static constexpr double kMinFps = 0.01;

  // The capturer front emits on `frontRunner`; null takes the calling rtc thread's runner.
  explicit DesktopVideoCapturerAdapter(const LogComponentPtr& parent,
                                       ThreadRunner* frontRunner = nullptr);
  ~DesktopVideoCapturerAdapter() override;

  // cricket::VideoCapturer
  bool GetBestCaptureFormat(const cricket::VideoFormat& desired,
                            cricket::VideoFormat* best) override;
  cricket::CaptureState Start(const cricket::VideoFormat& format) override;
  bool Pause(bool paused) override;
  void Stop() override;
  bool IsRunning() override;
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override;

  // RtcDesktopVideoCapturer
  RtcControlExtension* GetControlExtension() override { return this; }
  // The frame-rate cap ("RtcMaxFPS"): above 0 it also sets the rate; 0 caps at 500.
  void SetMaxFrameRate(double fps) override { SetMaxFPSCap(fps); }
  void SetHardwareYuvConversion(bool on) override;
  void SetPackedCaptureLayout(bool on) override;

  void SetCaptureControl(std::shared_ptr<DesktopScreenCaptureControl> captureControl);
  void SetControl(std::shared_ptr<RtcControl> control) override;
  void SetMaxFPSCap(double fps);

  rtcproto::DisplayConfigMesg BuildDisplayConfig(bool filtered);

  // Tests run the governor on their own runner instead of its thread; set before SetControl.
  void SetGovernorRunnerForTesting(ThreadRunner* runner) { governorRunner_ = runner; }
  // The rate last handed to the governor.
  double GetRequestedFpsForTesting() const { return requestedFps_; }
  // Whether the capturer front may fall back to every screen when its display is not there.
  bool IsStrictSelectionForTesting() const { return front_->IsStrictSelection(); }

 private:
  void SendDisplayConfigUpdatedMessageIfNeeded();
  void OnCaptureControlRunning(bool running);
  void OnScreenCaptured(const std::shared_ptr<ScreenCapture::ScreenCaptureBuffer>& buffer);
  void EmitFrame();
  // Drops every held screen: a repeat waits for the next image.
  void ClearComposition();
  void OnSetDesktopCaptureDisplay(const rtcproto::SetDesktopCaptureDisplayMesg& message);
  void OnDisplayCaptureControlEvent(const rtcproto::ControlEvent_DisplayCaptureControlEvent& event);
  void ReportCaptureRate();
  void SetGovernorFps(double fps);
  void ConnectFront();

  LogComponentPtr log_;
  LogComponentPtr statsLog_;
  std::shared_ptr<RtcControl> control_;
  TrackedRunner configSender_;
  ThreadRunner* frontRunner_;
  std::unique_ptr<ScreenCaptureWin> front_;
  std::shared_ptr<DesktopScreenCaptureControl> captureControl_;
  std::unique_ptr<FrameRateGovernor> governor_;
  ThreadRunner* governorRunner_ = nullptr;
  CaptureCompositor compositor_;
  // A screen's image was taken in since the composition was last cleared.
  std::atomic<bool> composed_{false};
  std::string allowedDisplayId_;
  std::string lastSentConfig_;
  std::string startedId_;  // the selection the front was last started with
  RtcSystemWake wake_;
  double fpsCap_ = 60.0;
  double requestedFps_ = 0;
  // Written on the front's runner and read on the control's: they may be different threads.
  std::mutex statsMutex_;
  rtcproto::StatsMinMaxAvgInt64 captureIntervals_;
  TimeVal previousArrival_;
  // The capture time of the last frame sent, on the control's runner.
  int64_t lastTimestamp_ = 0;
  RunnerPoller ratePoller_;
  SignalConnections frontConnections_;
  SignalConnections connections_;
};

}  // namespace zarn
