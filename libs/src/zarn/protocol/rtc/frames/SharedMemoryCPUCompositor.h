#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"
#include "zarn/protocol/rtc/screencapture/CaptureCompositorCPU.h"

namespace zarn {

// Composes the desktop proxy's captured frames on the CPU into one frame in shared memory,
// records the changed rectangles in its ring and announces it. Only the latest pushed frame
// waits: a slow composition skips the frames pushed meanwhile.
class SharedMemoryCPUCompositor {
 public:
  // The pixel work: the captured frame's composited storage, the output frame to reuse, and
  // the factory of a new one. Runs on the compose thread. The capture's CPU compositor unless
  // a test gives another.
  using ComposeFunction =
      std::function<CompositorFrame(const std::shared_ptr<CompositedScreenCaptureStorage>& captured,
                                    BitmapBuffer& output, BitmapStorageFactory& factory)>;

  struct ComposedFrame {
    std::shared_ptr<SharedMemoryVideoFrameBuffer> frame;
    int64_t captureTime = 0;
  };

  explicit SharedMemoryCPUCompositor(const LogComponentPtr& logger,
                                     ComposeFunction compose = nullptr);
  ~SharedMemoryCPUCompositor();

  // Any thread.
  void Push(const BitmapBuffer& frame, int64_t captureTime);

  // Emitted on the compose thread once per composed frame.
  signals::signal<void(const ComposedFrame&)> ComposedFrameSignal;

 private:
  void ComposeTask();
  std::optional<ComposedFrame> ComposeOne(const BitmapBuffer& frame, int64_t captureTime);

  LogComponentPtr log_;
  std::shared_ptr<CaptureCompositorCPU> cpuCompositor_;
  ComposeFunction compose_;
  SharedMemoryVideoFrameBufferFactory factory_;
  BitmapBuffer output_;  // compose thread only
  std::mutex lock_;
  std::optional<std::pair<BitmapBuffer, int64_t>> pending_;
  bool workerScheduled_ = false;
  std::unique_ptr<ThreadRunnerStdThread> thread_;
};

}  // namespace zarn
