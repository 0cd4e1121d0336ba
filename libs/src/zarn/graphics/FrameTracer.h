#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// The stage of the video pipeline at which a frame is traced.
enum class FrameTraceStage : int32_t {
  Capture = 0,
  EncodeInput = 10,
  CompositorOutput = 20,
  DecodeOutput = 30,
  Render = 40,
};
// The stage's lower-case word; "unknown" for any other value.
const char* FrameTraceStageText(FrameTraceStage stage);

// One traced frame as the sinks see it: its name, its stage and a heap copy of its pixels (empty
// when none could be made), so that an entry never keeps a pipeline storage alive.
struct FrameTraceEntry {
  std::string name;
  FrameTraceStage stage = FrameTraceStage::Capture;
  BitmapBuffer frame;
};

// Receives traced frames, one at a time, on the tracer's thread "com.tevlo.frametracer".
class FrameTraceSink {
 public:
  virtual ~FrameTraceSink() = default;
  virtual void OnFrame(const FrameTraceEntry& entry) = 0;
};

// What a composited frame's storage (storage type 3) offers the tracer: the screens it stands
// for, so that each is traced on its own. The screen capture library implements it.
class CompositedScreenFrames {
 public:
  virtual ~CompositedScreenFrames() = default;
  // (screen id, frame) of every held screen that carries a frame, in screen-id order.
  virtual std::vector<std::pair<std::string, BitmapBuffer>> GetScreenFrames() const = 0;
};

// Lets a diagnostics sink look at the frames passing the pipeline's stages. Trace points read
// HasSinks first and build nothing while it is false. One per process, never destroyed.
class FrameTracer {
 public:
  static FrameTracer& Instance();
  // Lock-free and possibly stale: a trace point may trace to nobody, or miss a frame just after
  // a sink was added.
  static bool HasSinks() { return hasSinks_.load(std::memory_order_relaxed); }

  // Names the frame (a composited frame: each of its screens), copies the pixels on the calling
  // thread and hands the entries to the sinks on the tracer's thread; never waits for a sink.
  void Trace(FrameTraceStage stage, const BitmapBuffer& frame,
             const std::vector<std::string>& tags);
  // Appends the sink (a second registration delivers twice).
  void AddSink(std::shared_ptr<FrameTraceSink> sink);
  // Removes every registration of the sink; entries already posted still reach it.
  void RemoveSink(const std::shared_ptr<FrameTraceSink>& sink);

  // "<stage>" followed by "-<tag>" for every tag that is not empty.
  static std::string MakeTraceId(FrameTraceStage stage, const std::vector<std::string>& tags);

 private:
  using SinkList = std::vector<std::shared_ptr<FrameTraceSink>>;

  FrameTracer() = default;
  static std::vector<std::pair<std::string, BitmapBuffer>> ExpandComposite(
      const std::string& traceId, const BitmapBuffer& frame);
  void DispatchToSinks(SinkList sinks, std::shared_ptr<const FrameTraceEntry> entry);

  static std::atomic<bool> hasSinks_;

  std::mutex mutex_;
  SinkList sinks_;  // guarded by mutex_, in registration order
  std::unique_ptr<ThreadRunnerStdThread> runner_;
  std::once_flag runnerOnce_;
};

}  // namespace zarn
