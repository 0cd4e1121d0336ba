#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/protocol/rtc/input/MousePointerCapturer.h"

namespace zarn {

// The content id of a pointer picture: PointerShapeId over its hotspot, scale, size and pixels
// taken row by row as packed, so that equal pictures get equal ids whatever their stride.
std::string ComputePointerImageId(const MousePointerCapturerInterface::PointerImage& image);
// The picture's pixels as width x height x 4 bytes, rows top to bottom without padding; empty
// for an empty picture or one without CPU-readable 32-bit planes.
std::vector<uint8_t> PackedPointerPixels(const BitmapBuffer& image);

// Runs a pointer capturer on a thread of its own ("com.tevlo.asyncpointer"): the position every
// 100 ms, the picture with the position every 200 ms, and single captures on request. Each
// capture is reported through CaptureInfoReady on that thread, changed or not.
class AsyncSystemMouseCapturer {
 public:
  struct AsyncSystemMouseCaptureInfo {
    std::shared_ptr<MousePointerCapturerInterface::PointerImage> image;  // empty: no picture
    std::string id;                                                      // empty: no picture
    std::optional<PointerPosition> position;  // empty: the position query failed
  };
  static constexpr TimeVal kPositionInterval = TimeVal(0, 100000);
  static constexpr TimeVal kImageInterval = TimeVal(0, 200000);

  // Starts the thread and configures both pollers, which stay stopped.
  AsyncSystemMouseCapturer(const LogComponentPtr& log,
                           std::unique_ptr<MousePointerCapturerInterface> capturer);
  // For tests: captures run on `runner` (not owned, outliving this object) instead of a thread
  // of its own.
  AsyncSystemMouseCapturer(const LogComponentPtr& log,
                           std::unique_ptr<MousePointerCapturerInterface> capturer,
                           ThreadRunner* runner);
  // Stops both pollers and ends the thread before the signal and the capturer go.
  ~AsyncSystemMouseCapturer();
  AsyncSystemMouseCapturer(const AsyncSystemMouseCapturer&) = delete;
  AsyncSystemMouseCapturer& operator=(const AsyncSystemMouseCapturer&) = delete;

  // Each queues its work to the capture thread and may be called from any thread. Starting a
  // running poller or stopping a stopped one changes nothing.
  void PollCursorPosition(bool enable);
  void PollPointerImageAndPosition(bool enable);
  void RequestPointerImageAndPositionCapture();

  signals::signal<void(const AsyncSystemMouseCaptureInfo&)> CaptureInfoReady;

 private:
  void Switch(RunnerPoller& poller, bool enable);
  void CapturePosition();
  void CaptureImageAndPosition();

  LogComponentPtr log_;
  std::unique_ptr<MousePointerCapturerInterface> capturer_;
  std::unique_ptr<ThreadRunnerStdThread> ownRunner_;
  ThreadRunner* runner_ = nullptr;
  RunnerPoller positionPoller_;
  RunnerPoller imagePoller_;
  // Queued work holds it weakly, so that work left on a runner that outlives this object
  // does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zarn
