/*
 * Feeds captured screens to the video engine and lets the remote side steer the capture. A buffer
 * from front_ goes into the compositor and is reported to the governor; when the governor signals
 * a send, EmitFrame composes the picture, stamps it and emits frameCaptured. The capture control's
 * running announcements start the front or hold sending back, and its stable notices send the
 * display list to the peers. SetCaptureControl has to come before SetControl, because SetControl
 * connects the capture control's signals just when one is already there.
 */
#include "zarn/protocol/rtc/screencapture/desktop/DesktopVideoCapturerAdapter.h"

#include <algorithm>
#include <tuple>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/graphics/FrameTracer.h"
#include "zarn/protocol/messages/StatsSample.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/trace/perfetto/TraceEvent.h"
#include "zrtc/zrtc.h"

namespace zarn {

namespace {

using SC = SignalConnections;

constexpr TimeVal kRateReportInterval{1, 0};
// Bits of the flags field in the display list; a primary screen that is also virtual sends 3.
constexpr int32_t kFlagPrimary = 1;
constexpr int32_t kFlagVirtual = 2;

void SetRect(rtcproto::Rect* out, const Rect& rect) {
  out->set_x(rect.x);
  out->set_y(rect.y);
  out->set_width(rect.width);
  out->set_height(rect.height);
}

}  // namespace

// Without a front runner the capture events stay on the thread that constructs the adapter.
// connections_ starts with no runner and gets the control's one in SetControl.
DesktopVideoCapturerAdapter::DesktopVideoCapturerAdapter(const LogComponentPtr& parent,
                                                         ThreadRunner* frontRunner)
    : log_(parent->CreateChild("rtc_dcap")),
      statsLog_(parent->CreateChild("rtc_dcap_capstat")),
      frontRunner_(frontRunner ? frontRunner : ThreadRunnerRtc::Current()),
      front_(std::make_unique<ScreenCaptureWin>(log_, frontRunner_)),
      compositor_(log_),
      wake_(log_),
      frontConnections_(frontRunner_, "dpca_front"),
      connections_(nullptr, "dpca") {
  ConnectFront();
}

DesktopVideoCapturerAdapter::~DesktopVideoCapturerAdapter() {
  // Capture ends first: the front waits for its workers and drops what they posted.
  front_->Stop();
  front_.reset();
  frontConnections_.DisconnectAll(false);
  connections_.DisconnectAll(false);
  ratePoller_.Stop();
  // The config sender and the rate poller run lambdas that hold a raw this, so both are ended
  // before the members go.
  configSender_.Cancel();
  governor_.reset();
  wake_.SetControl(nullptr);
}

// Kept apart from the control's connections, so that attaching another control keeps the
// buffers flowing.
void DesktopVideoCapturerAdapter::ConnectFront() {
  // Pictures taken by the previous capturer must not be mixed with those of the next one.
  frontConnections_.Add(front_->capturerChanged.connect(
      SC::SameThreadWithLifetimeCheck(frontConnections_, [this] { ClearComposition(); })));
  frontConnections_.Add(front_->frame.connect(SC::SameThreadWithLifetimeCheck(
      frontConnections_, [this](const std::shared_ptr<ScreenCapture::ScreenCaptureBuffer>& buffer) {
        OnScreenCaptured(buffer);
      })));
}

// Accepts the desired size unchanged, with an interval of 33333333 ns, about 30 frames a second.
// The rate of the frames sent is set by the governor, not by this format.
bool DesktopVideoCapturerAdapter::GetBestCaptureFormat(const cricket::VideoFormat& desired,
                                                       cricket::VideoFormat* best) {
  if (!best) return false;
  *best = cricket::VideoFormat(desired.width, desired.height, 33333333, cricket::FOURCC_I420);
  return true;
}

// Reports running at once, although capture begins with the control's next running announcement.
// StartVideo just lifts the pause, so a display change in progress still holds capture back.
cricket::CaptureState DesktopVideoCapturerAdapter::Start(const cricket::VideoFormat&) {
  if (captureControl_) captureControl_->StartVideo();
  return cricket::CS_RUNNING;
}

bool DesktopVideoCapturerAdapter::Pause(bool paused) {
  if (!captureControl_) return true;
  // The control does not watch the paused field, so the evaluation has to follow the write for the
  // stop to be announced.
  if (paused) {
    captureControl_->paused = true;
    captureControl_->EvaluateCaptureState();
  } else {
    captureControl_->StartVideo();
  }
  return true;
}

void DesktopVideoCapturerAdapter::Stop() {
  if (captureControl_) {
    captureControl_->paused = true;
    captureControl_->EvaluateCaptureState();
  }
  SetCaptureFormat(nullptr);
  SetCaptureState(cricket::CS_STOPPED);
}

// Tells whether the front captures, which is not the same as frames being sent: a pause holds the
// governor and leaves the front alone.
bool DesktopVideoCapturerAdapter::IsRunning() { return front_->IsRunning(); }

bool DesktopVideoCapturerAdapter::GetPreferredFourccs(std::vector<uint32_t>* fourccs) {
  if (!fourccs) return false;
  fourccs->assign({cricket::FOURCC_I420});
  return true;
}

void DesktopVideoCapturerAdapter::SetHardwareYuvConversion(bool on) {
  front_->SetUseHardwareYUVConversion(on);
}

void DesktopVideoCapturerAdapter::SetPackedCaptureLayout(bool on) { front_->SetPackedLayout(on); }

// Preselects the primary screen, or an empty id if none is marked primary. No signals are
// connected here. What this evaluation announces may reach nobody, which does no harm because
// SetRunner later forces a fresh announcement.
void DesktopVideoCapturerAdapter::SetCaptureControl(
    std::shared_ptr<DesktopScreenCaptureControl> captureControl) {
  captureControl_ = std::move(captureControl);
  if (!captureControl_) return;
  std::string primary;
  for (const auto& screen : front_->GetScreens(false))
    if (screen.primary) {
      primary = screen.id;
      break;
    }
  captureControl_->SetSelectedDisplayId(primary);
}

void DesktopVideoCapturerAdapter::SetControl(std::shared_ptr<RtcControl> control) {
  if (control_) {
    configSender_.Cancel();
    // Handlers of the previous control go before control_ is replaced, so none of them runs
    // against the new one.
    connections_.DisconnectAll(false);
  }
  control_ = std::move(control);
  wake_.SetControl(control_);
  if (!control_) return;
  ThreadRunner* runner = control_->GetRunner();
  configSender_.Reset(runner);
  connections_.SetRunner(runner);

  // Destroyed before its successor is built; a plain assignment would construct the new governor
  // while the old one still ran.
  governor_.reset();
  governor_ = governorRunner_ ? std::make_unique<FrameRateGovernor>(log_, governorRunner_)
                              : std::make_unique<FrameRateGovernor>(log_);
  // Every newly attached control starts at 60 frames a second, whatever rate was asked for through
  // the one before.
  SetGovernorFps(60.0);
  // A screen that stands still still goes out once a second. Its first picture alone may be all
  // a viewer gets: lost on the way, or sent before the engine could encode it (its sender not
  // yet set up, its encoder paused until the network is up), or held by a decoder that shows a
  // frame once the next arrives; and a key frame the viewer asks for is made of the next frame.
  governor_->SendKeepAlives(true);
  // Posted to the control's runner, so composing and emitting a frame does not run inside the
  // governor's signal.
  connections_.Add(governor_->SendSignal.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this] { EmitFrame(); })));

  // The control's first evaluation comes 250 ms after this call, which leaves time to connect its
  // signals below.
  if (captureControl_) captureControl_->SetRunner(runner);
  ratePoller_.Configure(runner, kRateReportInterval, [this] { ReportCaptureRate(); });

  connections_.Add(control_->OnSetDesktopCaptureDisplay.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::SetDesktopCaptureDisplayMesg& message) {
        OnSetDesktopCaptureDisplay(message);
      })));
  connections_.Add(control_->OnSuppressDuplicateFrames.connect(
      SC::SameThreadWithLifetimeCheck(connections_, [this](bool suppress) {
        if (governor_) governor_->SendDuplicates(!suppress);
      })));
  connections_.Add(control_->OnDisplayCaptureControl.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::ControlEvent_DisplayCaptureControlEvent& event) {
        OnDisplayCaptureControlEvent(event);
      })));
  // The handlers in this block use captureControl_ without testing it, so they are connected just
  // when there is one.
  if (captureControl_) {
    connections_.Add(control_->OnVirtualDisplaysReconfiguration.connect(
        SC::SameThreadWithLifetimeCheck(connections_, [this](bool reconfiguring) {
          captureControl_->OnVirtualDisplayReconfiguration(reconfiguring);
        })));
    connections_.Add(captureControl_->captureRunningChanged.connect(SC::SameThreadWithLifetimeCheck(
        connections_, [this](bool running) { OnCaptureControlRunning(running); })));
    connections_.Add(captureControl_->displayConfigStable.connect(SC::SameThreadWithLifetimeCheck(
        connections_, [this] { SendDisplayConfigUpdatedMessageIfNeeded(); })));
  }
  // Whether capture intervals are reported is decided here, by the log level at the time of
  // attaching.
  if (statsLog_->IsEnabled(Logger::Debug)) ratePoller_.StartWithInitialDelay(kRateReportInterval);
}

// A positive cap takes effect at once and also limits later max_fps requests. Zero or less goes
// back to the default cap for later requests and leaves the current rate as it is.
void DesktopVideoCapturerAdapter::SetMaxFPSCap(double fps) {
  if (fps > 0) {
    fpsCap_ = fps;
    SetGovernorFps(fps);
  } else {
    fpsCap_ = kDefaultFpsCap;
  }
  log_->Log(Logger::Info, "Capping Max FPS to: {}", fps);
}

void DesktopVideoCapturerAdapter::SetGovernorFps(double fps) {
  requestedFps_ = fps;
  if (governor_) governor_->SetMaxFPS(fps);
}

// A true also arrives when a setting changed while capture ran, so each one applies the current
// format, colour space and display and starts the front again.
void DesktopVideoCapturerAdapter::OnCaptureControlRunning(bool running) {
  log_->Log(Logger::Debug, "Capture control running: {}", running);
  if (!governor_) return;
  if (!running) {
    // The front is not stopped here; holding the governor is enough to stop frames from going out.
    governor_->SetSendFrames(false);
    return;
  }
  const PixelFormat format = EncodingFormatToPixelFormat(captureControl_->encodingFormat);
  // Set before the start, so that the first image is already composed in the new format.
  compositor_.SetOutputFormat(format, captureControl_->colorSpace);
  front_->SetColorPassthrough(captureControl_->colorPassthrough);
  const std::string id = captureControl_->selectedDisplayId;
  // Restricted to one display, a display that is not there gives nothing rather than every
  // screen; a display change brings it back through the capture control.
  bool present = allowedDisplayId_.empty();
  if (!present) {
    for (const auto& screen : front_->GetScreens(captureControl_->retinaCapture))
      if (screen.id == id) present = true;
  }
  // Screens of another selection must not linger in the composition: a start that captures the
  // same extent would otherwise keep showing them.
  if (!present || id != startedId_) ClearComposition();
  // Left empty while the display is missing, so its return counts as a new selection: with "1"
  // unplugged the field becomes empty, and the next start of "1" clears the composition again.
  startedId_ = present ? id : std::string();
  if (present &&
      front_->Start(id, captureControl_->retinaCapture, format, captureControl_->colorSpace)) {
    governor_->SetSendFrames(true);
    return;
  }
  log_->Log(Logger::Error, "Could not start screen capture for screen id: {}", id);
  if (!allowedDisplayId_.empty()) {
    // Stops a capture that may still run from an earlier start, so that no screen outside the
    // allowed one keeps arriving.
    front_->Stop();
    governor_->SetSendFrames(false);
    return;
  }
  // Falls back to an empty selection, which evaluates again and re-enters this method before the
  // call returns. If the start with the empty id fails too, the test on id ends the recursion.
  if (!id.empty()) captureControl_->SetSelectedDisplayId("");
}

void DesktopVideoCapturerAdapter::OnScreenCaptured(
    const std::shared_ptr<ScreenCapture::ScreenCaptureBuffer>& buffer) {
  if (!buffer) return;
  if (statsLog_->IsEnabled(Logger::Debug)) {
    const TimeVal now = TimeVal::Now();
    // Intervals are added as frames arrive and are read and cleared by ReportCaptureRate on the
    // control's runner, hence the lock.
    std::lock_guard lock(statsMutex_);
    // In milliseconds, rounded down: 16700 us gives 16. The values are unsigned, so a clock that
    // stepped back counts as 0 instead of wrapping to a huge interval.
    const uint64_t nowUs = now.TotalMicroseconds(),
                   previousUs = previousArrival_.TotalMicroseconds();
    AddStatsSample(&captureIntervals_,
                   nowUs > previousUs ? static_cast<int64_t>((nowUs - previousUs) / 1000) : 0);
    previousArrival_ = now;
  }
  const bool debug = log_->IsEnabled(Logger::Debug);
  // The bitmap is fetched here just for logging or tracing; otherwise the buffer goes to the
  // compositor untouched.
  if (debug || FrameTracer::HasSinks()) {
    if (auto bitmap = buffer->GetFrame()) {
      if (debug) log_->Log(Logger::Debug, "ScreenCaptured: {}", FormatBitmapBuffer(*bitmap));
      if (FrameTracer::HasSinks())
        FrameTracer::Instance().Trace(FrameTraceStage::Capture, *bitmap, {buffer->GetScreenId()});
    }
  }
  // The order matters: the image has to be in the composition before composed_ lets EmitFrame
  // through, and both before the governor hears of the frame and may ask for a send.
  compositor_.Ingest(buffer);
  composed_.store(true);
  if (governor_) governor_->OnFrameCaptured();
}

void DesktopVideoCapturerAdapter::ClearComposition() {
  // Closes the gate in EmitFrame before the picture goes, the reverse of the order used when an
  // image arrives.
  composed_.store(false);
  compositor_.Clear();
}

void DesktopVideoCapturerAdapter::EmitFrame() {
  // Nothing captured since the composition was cleared: a repeat or a keep-alive would show the
  // screens of before (the consumer keeps its last picture) or nothing; it waits for an image.
  if (!composed_.load()) return;
  // Has to live until frameCaptured returns, because the native handle below refers to this local
  // by address. A listener that needs the picture longer must take its own copy or reference of
  // the bitmap during the call.
  const BitmapBuffer frame = compositor_.MakeComposedFrame().frame;
  const Rect& visible = frame.GetVisibleRect();
  if (visible.width == 0 && visible.height == 0) return;
  // The engine drops a frame whose capture time is not later than the previous one's, and the
  // governor may send twice within one millisecond (or the clock may step back): the new picture
  // would then be lost. Each send is therefore stamped strictly after the one before.
  const int64_t timestamp = std::max<int64_t>(ZRTC_Clock_GetCurrentNtpTimeMS(), lastTimestamp_ + 1);
  // After a stamp of 5000, a send in the same millisecond gets 5001, and a clock stepped back to
  // 4990 then gives 5002.
  lastTimestamp_ = timestamp;
  // Read once, so that the begin and end marks stay paired even if the category is switched in
  // between.
  const bool traced = IsTraceCategoryEnabled(TraceCategory::ScreenCapture);
  if (traced)
    TraceBeginWithFlow(TraceCategory::ScreenCapture, "emit", nullptr,
                       static_cast<uint64_t>(timestamp));
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> handle(
      new rtc::RefCountedObject<webrtc::NativeHandleBuffer>(const_cast<BitmapBuffer*>(&frame),
                                                            visible.width, visible.height));
  const cricket::VideoFrame videoFrame(handle, 0, 0);
  frameCaptured(&videoFrame, timestamp);
  if (traced) TraceEnd(TraceCategory::ScreenCapture);
}

// Handles each field that is present independently. If both rates are given, max_fps is applied
// last and wins.
void DesktopVideoCapturerAdapter::OnSetDesktopCaptureDisplay(
    const rtcproto::SetDesktopCaptureDisplayMesg& message) {
  if (message.has_display_id() && captureControl_) {
    if (allowedDisplayId_.empty() || allowedDisplayId_ == message.display_id())
      captureControl_->SetSelectedDisplayId(message.display_id());
    else
      log_->Log(Logger::Error, "Not allowed to change screen id to: {}. Allowed display ids: {}",
                message.display_id(), allowedDisplayId_);
  }
  if (message.has_max_fps_legacy()) {
    const double fps = message.max_fps_legacy();
    SetGovernorFps(fps < kMinFps ? kMinFps : std::min(kMaxLegacyFps, fps));
  }
  if (message.has_max_fps()) {
    const double fps = message.max_fps();
    // Unlike the older field, this one is limited by the cap: after SetMaxFPSCap(30), a request
    // for 45 becomes 30. A request below kMinFps is raised to it.
    SetGovernorFps(fps < kMinFps ? kMinFps : std::min(fpsCap_, fps));
  }
}

// Restricts capture to one display; an empty id lifts the restriction and keeps the current
// selection. Repeating the id in force does nothing. The new id and the strict mode are stored
// before the selection changes, because selecting evaluates at once and can start capture, which
// reads both.
void DesktopVideoCapturerAdapter::OnDisplayCaptureControlEvent(
    const rtcproto::ControlEvent_DisplayCaptureControlEvent& event) {
  if (!event.has_display_id() || event.display_id() == allowedDisplayId_) return;
  log_->Log(Logger::Debug, "Allowed displays changed: {}", event.display_id());
  allowedDisplayId_ = event.display_id();
  // With a display allowed, a start never falls back to every screen.
  front_->SetStrictSelection(!allowedDisplayId_.empty());
  if (!allowedDisplayId_.empty() && captureControl_ &&
      allowedDisplayId_ != captureControl_->selectedDisplayId)
    captureControl_->SetSelectedDisplayId(allowedDisplayId_);
}

// Runs after every evaluation with a stable display configuration, so it is called far more often
// than the displays change. Peers get the filtered list just when its bytes differ from the last
// one, while the control gets the unfiltered list each time.
void DesktopVideoCapturerAdapter::SendDisplayConfigUpdatedMessageIfNeeded() {
  if (!control_ || !configSender_.runner()) return;
  rtcproto::DisplayConfigMesg filtered = BuildDisplayConfig(true);
  rtcproto::DisplayConfigMesg unfiltered = BuildDisplayConfig(false);
  bool changed = false;
  GrowableMemoryStream stream;
  if (WriteDelimitedMessage(stream, filtered)) {
    std::string bytes(reinterpret_cast<const char*>(stream.Data()), stream.Length());
    if (bytes != lastSentConfig_) {
      // Remembered when the message is queued, so a second call before it goes out does not queue
      // the same list for the peers again.
      lastSentConfig_ = std::move(bytes);
      changed = true;
    }
  }
  log_->Log(Logger::Debug, "Sending filtered display config: {}", changed);
  // Both lists are moved into the task, so it sends the state as it was now, outside the
  // evaluation that led here. Cancelling configSender_ on a change of control or in the destructor
  // protects the raw this.
  configSender_.RunAsync(
      [this, filtered = std::move(filtered), unfiltered = std::move(unfiltered), changed] {
        if (!control_) return;
        if (changed) {
          rtcproto::ControlPeer peer;
          *peer.mutable_desktop_server()->mutable_display_config() = filtered;
          control_->SendPeerMessage(peer, true);
        }
        control_->SendDisplayConfigChanged(unfiltered);
      });
}

// Builds the display list for the peers (filtered) or for the control. The filter has an effect
// just while a display is allowed; the currently selected id is included either way.
rtcproto::DisplayConfigMesg DesktopVideoCapturerAdapter::BuildDisplayConfig(bool filtered) {
  rtcproto::DisplayConfigMesg config;
  const bool retina = captureControl_ && captureControl_->retinaCapture;
  if (captureControl_) config.set_current_display_id(captureControl_->selectedDisplayId);
  std::vector<ScreenConfig> screens;
  for (auto& screen : front_->GetScreens(retina))
    if (!filtered || allowedDisplayId_.empty() || screen.id == allowedDisplayId_)
      screens.push_back(std::move(screen));
  // Sorts from left to right, then top to bottom, with the id deciding between screens at the same
  // position. A fixed order keeps the serialised bytes equal when the system merely lists the
  // screens differently, so no needless update goes out.
  std::stable_sort(screens.begin(), screens.end(), [](const auto& a, const auto& b) {
    return std::tie(a.localRect.x, a.localRect.y, a.id) <
           std::tie(b.localRect.x, b.localRect.y, b.id);
  });
  const bool debug = log_->IsEnabled(Logger::Debug);
  if (debug) {
    log_->Log(Logger::Debug, "Capture Screen Config (filtered: {}):", filtered);
    log_->Log(Logger::Debug, "      Current Display: {}", config.current_display_id());
  }
  for (const auto& screen : screens) {
    auto* info = config.add_displays();
    info->set_id(screen.id);
    SetRect(info->mutable_capture_rect(), screen.capRect);
    info->set_flags((screen.primary ? kFlagPrimary : 0) | (screen.isVirtual ? kFlagVirtual : 0));
    SetRect(info->mutable_desktop_rect(), screen.localRect);
    info->mutable_pixel_size()->set_width(screen.numPixels.width);
    info->mutable_pixel_size()->set_height(screen.numPixels.height);
    info->set_scale_factor(screen.scale);
    info->mutable_colorspace()->set_type(rtcproto::Colorspace::Unknown);
    info->mutable_second_colorspace()->set_type(rtcproto::Colorspace::sRGB);
    info->set_refresh_rate(screen.refreshRate);
    // The message is complete for this screen by now; what follows just logs, reading the values
    // back from the message so that the log shows what is sent.
    if (!debug) continue;
    const auto& cap = info->capture_rect();
    const auto& local = info->desktop_rect();
    log_->Log(Logger::Debug, "   ScreenID: {}", info->id());
    log_->Log(Logger::Debug, "    CapRect: x:{} y:{} w:{} h:{}", cap.x(), cap.y(), cap.width(),
              cap.height());
    log_->Log(Logger::Debug, "  LocalRect: x:{} y:{} w:{} h:{}", local.x(), local.y(),
              local.width(), local.height());
    log_->Log(Logger::Debug, "    Primary: {}", (info->flags() & kFlagPrimary) ? "YES" : "NO");
    log_->Log(Logger::Debug, " Num Pixels: w:{}, h:{}", info->pixel_size().width(),
              info->pixel_size().height());
    log_->Log(Logger::Debug, "ScaleFactor: {}", info->scale_factor());
    log_->Log(Logger::Debug, "");
  }
  return config;
}

void DesktopVideoCapturerAdapter::ReportCaptureRate() {
  std::lock_guard lock(statsMutex_);
  if (statsLog_->IsEnabled(Logger::Debug))
    statsLog_->Log(Logger::Debug, "Capture Rate: {}", FormatMinMaxAvg(captureIntervals_));
  // Cleared after each report, so the next one covers just the frames that arrived since.
  captureIntervals_.Clear();
}

}  // namespace zarn
