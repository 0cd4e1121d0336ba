/*
 * Hands copies of passing frames to registered sinks without letting a sink hold up the caller.
 * Trace names the frame, splits a composite into its screens, takes a snapshot of the sink list
 * under the mutex and posts one shared entry per picture to the worker thread. Copying and posting
 * happen after the mutex is released, so slow copies do not block registration. The sink flag is
 * written under the same mutex as the list it mirrors.
 */
#include "zarn/graphics/FrameTracer.h"

#include <algorithm>

namespace zarn {

std::atomic<bool> FrameTracer::hasSinks_{false};

const char* FrameTraceStageText(FrameTraceStage stage) {
  switch (stage) {
    case FrameTraceStage::Capture:
      return "capture";
    case FrameTraceStage::EncodeInput:
      return "encode_input";
    case FrameTraceStage::CompositorOutput:
      return "compositor_output";
    case FrameTraceStage::DecodeOutput:
      return "decode_output";
    case FrameTraceStage::Render:
      return "render";
  }
  return "unknown";
}

FrameTracer& FrameTracer::Instance() {
  // Never destroyed: trace points and the dispatch thread may run until the process ends.
  static FrameTracer* const tracer = new FrameTracer();
  return *tracer;
}

std::string FrameTracer::MakeTraceId(FrameTraceStage stage, const std::vector<std::string>& tags) {
  std::string id = FrameTraceStageText(stage);
  for (const std::string& tag : tags) {
    if (tag.empty()) continue;
    id += '-';
    id += tag;
  }
  return id;
}

std::vector<std::pair<std::string, BitmapBuffer>> FrameTracer::ExpandComposite(
    const std::string& traceId, const BitmapBuffer& frame) {
  const auto composited = BitmapStorageInterface::FindCompositedStorage(frame.GetStorage());
  // A null result covers both a frame without composited storage and a storage that does not offer
  // its screens; either way the frame is traced whole.
  const auto* screens = dynamic_cast<const CompositedScreenFrames*>(composited.get());
  if (screens == nullptr) return {{traceId, frame}};
  // The composed picture itself is never traced: each screen stands for its own part.
  std::vector<std::pair<std::string, BitmapBuffer>> expanded;
  for (auto& [screenId, screen] : screens->GetScreenFrames()) {
    expanded.emplace_back(traceId + "-" + screenId, std::move(screen));
  }
  return expanded;
}

void FrameTracer::Trace(FrameTraceStage stage, const BitmapBuffer& frame,
                        const std::vector<std::string>& tags) {
  const auto pairs = ExpandComposite(MakeTraceId(stage, tags), frame);
  SinkList sinks;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    sinks = sinks_;
  }
  for (const auto& [name, source] : pairs) {
    // One immutable entry is shared by all sinks, so the pixels are copied once per picture, not
    // once per sink.
    auto entry = std::make_shared<const FrameTraceEntry>(
        FrameTraceEntry{name, stage, BitmapBuffer::CopyToCPUMemory(source)});
    DispatchToSinks(sinks, std::move(entry));
  }
}

void FrameTracer::DispatchToSinks(SinkList sinks, std::shared_ptr<const FrameTraceEntry> entry) {
  // The thread starts with the first entry posted, and concurrent first calls wait here until
  // runner_ is set.
  std::call_once(runnerOnce_, [this] {
    runner_ = ThreadRunnerStdThread::Create("com.tevlo.frametracer", ThreadPriority::Normal);
  });
  runner_->RunAsync([sinks = std::move(sinks), entry = std::move(entry)] {
    for (const auto& sink : sinks) sink->OnFrame(*entry);
  });
}

void FrameTracer::AddSink(std::shared_ptr<FrameTraceSink> sink) {
  // A null sink would be dereferenced later on the worker thread.
  if (!sink) return;
  std::lock_guard<std::mutex> hold(mutex_);
  sinks_.push_back(std::move(sink));
  hasSinks_.store(true, std::memory_order_relaxed);
}

void FrameTracer::RemoveSink(const std::shared_ptr<FrameTraceSink>& sink) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase(sinks_, sink);
  // Other sinks may remain, so the flag is recomputed from the list.
  hasSinks_.store(!sinks_.empty(), std::memory_order_relaxed);
}

}  // namespace zarn
