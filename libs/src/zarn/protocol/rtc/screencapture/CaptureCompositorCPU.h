#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"

namespace zarn {

// What one composition took; the encoders report it with their capture statistics.
struct ComposeStats {
  TimeVal totalTime;         // the whole composition
  TimeVal copyTime;          // copying the screens
  TimeVal captureTime;       // the capturers' own durations of the screens copied
  TimeVal captureLatency;    // now minus the capture time of the last screen copied that has one
  uint64_t ingestCount = 0;  // screens taken in since the previous composition
};

struct CompositorFrame {
  BitmapBuffer frame;            // shares the output's storage; without one nothing can be encoded
  std::vector<Rect> dirtyRects;  // what changed, in output coordinates
};

// Composes the held screens of a composited capture into one frame in CPU memory. The caller
// keeps the output frame between calls: it is reused while its size, format and colour space
// stay, so only the changed regions of each screen are copied into it.
class CaptureCompositorCPU {
 public:
  explicit CaptureCompositorCPU(const LogComponentPtr& logger);

  CompositorFrame Compose(const std::shared_ptr<CompositedScreenCaptureStorage>& storage,
                          BitmapBuffer& output, BitmapStorageFactory& factory, ComposeStats& stats);

 private:
  LogComponentPtr log_;
};

}  // namespace zarn
