#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"

namespace zarn {

// One image of one display taken by the GDI capturer.
class GdiScreenCaptureBuffer : public ScreenCapture::ScreenCaptureBuffer {
 public:
  GdiScreenCaptureBuffer(BitmapBuffer frame, Size extent, int32_t originX, int32_t originY,
                         std::string screenId, std::vector<Rect> dirtyRects, TimeVal captureTime);

  Size GetSize() const override { return frame_.GetSize(); }
  Size GetExtent() const override { return extent_; }
  std::string GetScreenId() const override { return screenId_; }
  std::pair<int32_t, int32_t> GetOrigin() const override { return {originX_, originY_}; }
  std::vector<Rect> GetDirtyRects() const override { return dirtyRects_; }
  std::optional<BitmapBuffer> GetFrame() const override { return frame_; }
  TimeVal GetCaptureTime() const override { return captureTime_; }

 private:
  BitmapBuffer frame_;
  Size extent_;
  int32_t originX_;
  int32_t originY_;
  std::string screenId_;
  std::vector<Rect> dirtyRects_;
  TimeVal captureTime_;
};

// The slow capturer: copies each captured display with GDI into pooled DIB sections on a
// worker thread of its own ("com.tevlo.gdicapworker"), follows the input desktop, and emits a
// buffer only when a 64 x 64 tile changed. Ten failed captures in a row end a worker and
// restart the whole capturer on the runner, after 100 ms, or 1 s when the restart before was
// less than 2 s ago.
//
// Start, Stop, GetScreens, SetPackedLayout and the restart run on the runner given to the
// constructor (the caller keeps it alive longer than the capturer); SetMaxFrameRate may come
// from any thread. Buffers are emitted on `frame` on the worker threads, never after the
// capturer is destroyed. Destruction stops the workers first.
class GdiScreenCapture : public ScreenCapture {
 public:
  GdiScreenCapture(const LogComponentPtr& parent, ThreadRunner* runner);
  ~GdiScreenCapture() override;

  bool Start(const std::string& screenId, bool retina, PixelFormat format,
             const colorspace::ColorSpaceInfo& colorSpace) override;
  void Stop() override;
  std::vector<ScreenConfig> GetScreens(bool retina) override;
  // True while workers exist, also when they have given up and a restart is pending.
  bool IsRunning() override { return !workers_.empty(); }
  // 1,000,000 / fps microseconds between captures; 30 frames a second for fps <= 0.
  void SetMaxFrameRate(float fps) override;
  void SetPackedLayout(bool packed) override { packedLayout_ = packed; }

  int64_t GetCaptureIntervalUs() const { return captureIntervalUs_.load(); }
  // The id the last start settled on; empty: every display.
  const std::string& GetScreenId() const { return screenId_; }

  struct CaptureTarget {
    std::string screenId;
    std::u16string deviceName;  // the GDI display device of the monitor
    Rect rect;                  // relative to the union of the selected screens
    Size extent;                // the union's size
  };
  class CaptureWorker;

 private:
  std::vector<CaptureTarget> ResolveCaptureTargets(const std::vector<ScreenConfig>& screens);
  void ScheduleRestart();

  LogComponentPtr log_;
  ThreadRunner* runner_;
  RunnerPoller restartPoller_;
  TimeVal lastRestart_;
  std::string screenId_;
  PixelFormat pixelFormat_ = PixelFormat::RGBA;
  colorspace::ColorSpaceInfo colorSpace_;
  std::vector<std::unique_ptr<CaptureWorker>> workers_;
  SignalConnections connections_;
  bool packedLayout_ = true;
  std::atomic<int64_t> captureIntervalUs_{33333};
};

}  // namespace zarn
