/*
 * Joins the capturers into one stream of images. Each capturer hands its images to OfferImage on
 * its own thread, which stores them in images_ and has the runner call TakeImages; from there
 * OnCapturerFrame decides whether an image is dropped, switches the current capturer or stops GDI.
 * Failures of duplication take a separate path to the runner and may start GDI again with the
 * settings the last Start saved.
 */
#include "zarn/protocol/rtc/screencapture/win/ScreenCaptureWin.h"

#include "zarn/display/tools/DisplayTools.h"
#include "zarn/protocol/rtc/screencapture/PackedCaptureLayout.h"

namespace zarn {

ScreenCaptureWin::ScreenCaptureWin(const LogComponentPtr& parent, ThreadRunner* runner)
    : log_(parent->CreateChild("rtc_sc")),
      graphicsCapture_(log_),
      desktopDupe_(log_, runner),
      gdi_(log_, runner),
      runner_(runner),
      connections_(runner, "unknown") {
  // The signal carries only the buffer, so each connection also captures its capturer's address,
  // which OnCapturerFrame later compares with the members.
  auto forward = [this](ScreenCapture* capturer) {
    return SignalConnections::SameThreadWithLifetimeCheck(
        connections_, [this, capturer](const std::shared_ptr<ScreenCaptureBuffer>& buffer) {
          OfferImage(capturer, buffer);
        });
  };
  connections_.Add(desktopDupe_.frame.connect(forward(&desktopDupe_)));
  connections_.Add(gdi_.frame.connect(forward(&gdi_)));
  connections_.Add(graphicsCapture_.frame.connect(forward(&graphicsCapture_)));
  // Delivered through the runner, because the handler starts gdi_, which may be started only
  // there.
  connections_.Add(desktopDupe_.failed.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this] { OnDesktopDupeFailure(); })));
}

// The handlers hold a plain `this`, so they are cut off before any member is destroyed.
ScreenCaptureWin::~ScreenCaptureWin() { connections_.DisconnectAll(true); }

bool ScreenCaptureWin::Start(const std::string& screenId, bool retina, PixelFormat format,
                             const colorspace::ColorSpaceInfo& colorSpace) {
  pixelFormat_ = format;
  colorSpace_ = colorSpace;
  if (IsDesktopDuplicationAvailable()) {
    desktopDupe_.Start(screenId, retina, format, colorSpace);
    // GDI takes the id duplication reports after its start, not screenId, so this order matters:
    // OnDesktopDupeFailure compares the two ids to see whether GDI already covers the same
    // screens.
    gdi_.Start(desktopDupe_.GetScreenId(), retina, format, colorSpace);
    return true;
  }
  log_->Log(Logger::Info, "Falling back to slow capturer");
  return gdi_.Start(screenId, false, pixelFormat_, colorSpace_);
}

void ScreenCaptureWin::Stop() {
  graphicsCapture_.Stop();
  desktopDupe_.Stop();
  gdi_.Stop();
}

std::vector<ScreenConfig> ScreenCaptureWin::GetScreens(bool) {
  auto screens = DisplayTools::GetScreenConfigs();
  if (packedLayout_) ApplyPackedCaptureLayout(screens);
  return screens;
}

bool ScreenCaptureWin::IsRunning() {
  return desktopDupe_.IsRunning() || gdi_.IsRunning() || graphicsCapture_.IsRunning();
}

// Passed on to the capturers so that the origins of their images follow the same layout as
// GetScreens.
void ScreenCaptureWin::SetPackedLayout(bool packed) {
  packedLayout_ = packed;
  desktopDupe_.SetPackedLayout(packed);
  gdi_.SetPackedLayout(packed);
  graphicsCapture_.SetPackedLayout(packed);
}

void ScreenCaptureWin::SetStrictSelection(bool strict) {
  ScreenCapture::SetStrictSelection(strict);
  desktopDupe_.SetStrictSelection(strict);
  gdi_.SetStrictSelection(strict);
}

void ScreenCaptureWin::OfferImage(const ScreenCapture* capturer,
                                  std::shared_ptr<ScreenCaptureBuffer> buffer) {
  // Only an Offer that returns true posts a task; otherwise the image just stays in images_ for a
  // later take.
  if (images_.Offer(capturer, std::move(buffer)))
    runner_->RunAsyncTracked([this] { TakeImages(); }, connections_.GetToken());
}

void ScreenCaptureWin::TakeImages() {
  for (const auto& [capturer, buffer] : images_.Take()) OnCapturerFrame(capturer, buffer);
}

void ScreenCaptureWin::OnCapturerFrame(const ScreenCapture* capturer,
                                       const std::shared_ptr<ScreenCaptureBuffer>& buffer) {
  // An image that was on its way when GDI was stopped.
  if (capturer == &gdi_ && !gdi_.IsRunning()) return;
  // current_ starts as null, so the first image counts as a change too. capturerChanged fires
  // before the image is forwarded, so listeners learn of the switch first.
  if (capturer != current_) {
    log_->Log(Logger::Info, "Capturer changed: {}", capturer == &desktopDupe_ ? "DD" : "GDI");
    current_ = capturer;
    capturerChanged();
  }
  if (capturer == &desktopDupe_ && gdi_.IsRunning()) {
    log_->Log(Logger::Debug, "Stopping GDI capturer");
    // GDI images still waiting now fail the check at the top and cannot switch current_ back.
    gdi_.Stop();
  }
  frame(buffer);
}

void ScreenCaptureWin::OnDesktopDupeFailure() {
  // A GDI run on the same id already bridges the gap; one on a different id is started anew with
  // duplication's id.
  if (gdi_.IsRunning() && gdi_.GetScreenId() == desktopDupe_.GetScreenId()) return;
  log_->Log(Logger::Error, "DD failure, falling back");
  gdi_.Start(desktopDupe_.GetScreenId(), false, pixelFormat_, colorSpace_);
}

}  // namespace zarn
