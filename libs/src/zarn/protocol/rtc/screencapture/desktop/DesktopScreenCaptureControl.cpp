/*
 * Reduces display changes, virtual display changes and pausing to one running flag and announces
 * it to listeners, who then read the settings kept beside it. Setters and change handlers update
 * their state and call EvaluateCaptureState, which emits its signals synchronously on the calling
 * thread. A setter that really changes a value also sets force_, so listeners hear of it even when
 * the running flag stays the same. Display changes are followed once SetRunner has created the
 * notifier and the debounced settle step.
 */
#include "zarn/protocol/rtc/screencapture/desktop/DesktopScreenCaptureControl.h"

namespace zarn {

namespace {

using SC = SignalConnections;

constexpr int32_t kPrimariesUnspecified = 2;
constexpr int32_t kBT601 = 6;
constexpr int32_t kMatrixBT709 = 1;
constexpr int32_t kMatrixBT2020NCL = 9;
constexpr int32_t kRangeLimited = 1;
constexpr int32_t kRangeFull = 2;

}  // namespace

PixelFormat EncodingFormatToPixelFormat(int32_t encodingFormat) {
  switch (encodingFormat) {
    case 1:
      return PixelFormat::I420;
    case 2:
      return PixelFormat::I420_10bit;
    case 3:
      return PixelFormat::I420_12bit;
    case 4:
      return PixelFormat::I444;
    case 5:
      return PixelFormat::I444_10bit;
    case 6:
      return PixelFormat::I444_12bit;
    default:
      return PixelFormat::Unknown;
  }
}

int32_t PixelFormatToEncodingFormat(PixelFormat format) {
  // Searching the switch above keeps one table for both directions, so the bound 6 has to grow
  // with a new case there. Unknown matches nothing from 1 to 6 and gives 0.
  for (int32_t encoding = 1; encoding <= 6; ++encoding)
    if (EncodingFormatToPixelFormat(encoding) == format) return encoding;
  return 0;
}

DesktopScreenCaptureControl::DesktopScreenCaptureControl(const LogComponentPtr& parent)
    : log_(parent->CreateChild("rtc_dcap_control")), connections_(nullptr, "rtc_dcap_control") {
  colorSpace.primaries = kBT601;
  colorSpace.transfer = kBT601;
  colorSpace.matrix = kBT601;
  colorSpace.range = kRangeLimited;
}

DesktopScreenCaptureControl::~DesktopScreenCaptureControl() {
  // The queued lambdas capture a raw this, so connections and delayed steps are dropped while the
  // members they use still exist.
  connections_.DisconnectAll(false);
  evaluationRunner_.Cancel();
  virtualDisplayRunner_.Cancel();
  notifier_.reset();
}

void DesktopScreenCaptureControl::SetRunner(ThreadRunner* runner) {
  // Old subscriptions go before the runner is swapped. A null runner then leaves the control
  // unbound.
  connections_.DisconnectAll(false);
  connections_.SetRunner(runner);
  evaluationRunner_.Reset(runner);
  virtualDisplayRunner_.Reset(runner);
  if (!runner) return;
  notifier_ = std::make_unique<ScreenChangeNotifyWin>(log_);
  notifier_->Start();
  connections_.Add(notifier_->ScreenChanged.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this] { OnScreenConfigWillChange(); })));
  connections_.Add(notifier_->DisplayChanged.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this] { OnScreenConfigChanged(); })));
  // Each display change restarts the wait: changes at 0, 200 and 400 ms settle once, at 900 ms.
  connections_.Add(screenConfigChanged_.connect(SC::AsyncDebouncedLifetimeCheckFromLastcall(
      connections_, [this] { OnScreenConfigSettled(); }, kScreenSettleDelay)));
  // Whatever was announced before binding reached nobody who follows the control now.
  force_ = true;
  evaluationRunner_.RunAsync([this] { EvaluateCaptureState(); }, kFirstEvaluationDelay);
}

void DesktopScreenCaptureControl::EvaluateCaptureState() {
  if (DebugOn())
    log_->Log(Logger::Debug, "Evaluating cap state: Reconfig:{}, VMon:{}, Paused:{}, Force:{}",
              screenReconfiguring_, virtualMonitorReconfiguring_, paused, force_);
  // Emitted on every evaluation with a stable configuration, paused or not, and ahead of the
  // running state.
  if (!screenReconfiguring_ && !virtualMonitorReconfiguring_) displayConfigStable();
  const bool running = !paused && !screenReconfiguring_ && !virtualMonitorReconfiguring_;
  if (force_ || running != lastRunning_) {
    // Both are written before the signal because a listener may come back in here: when a start
    // fails, the capturer adapter can select an empty display id, which sets force_ again and
    // evaluates in a nested call.
    force_ = false;
    lastRunning_ = running;
    captureRunningChanged(running);
  }
}

void DesktopScreenCaptureControl::SetSelectedDisplayId(const std::string& id) {
  if (DebugOn()) log_->Log(Logger::Debug, "Got selected display id: ");
  if (id == selectedDisplayId) return;
  selectedDisplayId = id;
  // With capture running before and after, the flag alone would announce nothing and the new
  // display would not be started.
  force_ = true;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::SetRetinaCapture(bool retina) {
  if (DebugOn()) log_->Log(Logger::Debug, "Got retina capture: {}", retina);
  if (retina == retinaCapture) return;
  retinaCapture = retina;
  force_ = true;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::SetEncodingFormat(int32_t format) {
  if (DebugOn()) log_->Log(Logger::Debug, "Got encoding format: {}", format);
  if (format == encodingFormat) return;
  encodingFormat = format;
  const PixelFormat pixelFormat = EncodingFormatToPixelFormat(format);
  if (pixelFormat == PixelFormat::I420) {
    colorSpace.matrix = kBT601;
  } else {
    // Values without a known pixel format land here too. Format 4 gives matrix 1 and range 2,
    // format 2 gives matrix 9 and range 2; going back to format 1 restores matrix 6 but leaves
    // range 2. A later SetFullRangeCapture can still change the range.
    colorSpace.range = kRangeFull;
    colorSpace.matrix = pixelFormat == PixelFormat::I444 ? kMatrixBT709 : kMatrixBT2020NCL;
  }
  force_ = true;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::SetFullRangeCapture(bool fullRange) {
  if (DebugOn()) log_->Log(Logger::Debug, "Got full range capture: {}", fullRange);
  const int32_t range = fullRange ? kRangeFull : kRangeLimited;
  if (range == colorSpace.range) return;
  colorSpace.range = range;
  force_ = true;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::SetColorPassthrough(bool passthrough) {
  if (DebugOn()) log_->Log(Logger::Debug, "Got color passthrough: {}", passthrough);
  if (passthrough == colorPassthrough) return;
  colorPassthrough = passthrough;
  colorSpace.primaries = passthrough ? kPrimariesUnspecified : kBT601;
  force_ = true;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::StartVideo() {
  if (DebugOn()) log_->Log(Logger::Debug, "Start video");
  paused = false;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::OnScreenConfigWillChange() {
  log_->Log(Logger::Debug, "Screen config will change");
  screenReconfiguring_ = true;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::OnScreenConfigChanged() {
  log_->Log(Logger::Debug, "Screen config changed");
  // Set again here, so that this notice holds capture back even if the flag was cleared since the
  // first one.
  screenReconfiguring_ = true;
  EvaluateCaptureState();
  screenConfigChanged_();
}

void DesktopScreenCaptureControl::OnScreenConfigSettled() {
  log_->Log(Logger::Debug, "Stop video");
  screenReconfiguring_ = false;
  EvaluateCaptureState();
}

void DesktopScreenCaptureControl::OnVirtualDisplayReconfiguration(bool reconfiguring) {
  // A pending end must not clear the flag of a reconfiguration that starts now; a repeated end
  // starts the 500 ms anew.
  virtualDisplayRunner_.Cancel();
  if (DebugOn()) log_->Log(Logger::Debug, "Virtual display reconfiguration: {}", reconfiguring);
  if (reconfiguring) {
    virtualMonitorReconfiguring_ = true;
    EvaluateCaptureState();
    return;
  }
  auto done = [this] {
    log_->Log(Logger::Debug, "Delayed vritual display reconfiguration done!");
    virtualMonitorReconfiguring_ = false;
    EvaluateCaptureState();
  };
  // Not bound yet: nothing can wait, and nobody follows the announcement anyway.
  if (!virtualDisplayRunner_.runner()) return done();
  virtualDisplayRunner_.RunAsync(std::move(done), kVirtualDisplaySettleDelay);
}

}  // namespace zarn
