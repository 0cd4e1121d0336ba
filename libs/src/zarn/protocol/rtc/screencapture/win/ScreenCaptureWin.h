#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/protocol/rtc/screencapture/LatestScreenBuffers.h"
#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"
#include "zarn/protocol/rtc/screencapture/win/DesktopDupeCapturer.h"
#include "zarn/protocol/rtc/screencapture/win/GdiScreenCapture.h"
#include "zarn/protocol/rtc/screencapture/win/WindowsGraphicsCapturer.h"

namespace zarn {

// The capturer the rest of the system holds on Windows. It runs desktop duplication with the GDI
// capturer beside it until the first duplicated image arrives, brings GDI back whenever
// duplication fails (duplication restarts itself), and runs GDI alone where duplication is not
// available. The graphics-capture capturer is owned and wired beside them but never started
// here. Every image of whichever capturer delivers is forwarded on `frame`;
// `capturerChanged` tells when the delivering capturer changed.
//
// Every operation runs on the runner given to the constructor; images and failure reports are
// moved there and dropped once the front is gone. While the runner is behind, only the newest
// image of each screen waits for it, carrying the changes of the images it replaced: a busy
// runner never piles up full-screen buffers.
class ScreenCaptureWin : public ScreenCapture {
 public:
  ScreenCaptureWin(const LogComponentPtr& parent, ThreadRunner* runner);
  ~ScreenCaptureWin() override;

  bool Start(const std::string& screenId, bool retina, PixelFormat format,
             const colorspace::ColorSpaceInfo& colorSpace) override;
  void Stop() override;
  std::vector<ScreenConfig> GetScreens(bool retina) override;
  bool IsRunning() override;
  // Only the GDI capturer paces its images.
  void SetMaxFrameRate(float fps) override { gdi_.SetMaxFrameRate(fps); }
  void SetPackedLayout(bool packed) override;
  void SetStrictSelection(bool strict) override;

 private:
  // On a capturer's thread: keeps the image as its screen's newest, and asks the runner for them.
  void OfferImage(const ScreenCapture* capturer, std::shared_ptr<ScreenCaptureBuffer> buffer);
  void TakeImages();
  void OnCapturerFrame(const ScreenCapture* capturer,
                       const std::shared_ptr<ScreenCaptureBuffer>& buffer);
  void OnDesktopDupeFailure();

  LogComponentPtr log_;
  WindowsGraphicsCapturer graphicsCapture_;
  DesktopDupeCapturer desktopDupe_;
  GdiScreenCapture gdi_;
  const ScreenCapture* current_ = nullptr;
  PixelFormat pixelFormat_ = PixelFormat::RGBA;
  colorspace::ColorSpaceInfo colorSpace_;
  ThreadRunner* runner_;
  LatestScreenBuffers images_;  // outlives the connections that offer to it
  SignalConnections connections_;
  bool packedLayout_ = true;
};

}  // namespace zarn
