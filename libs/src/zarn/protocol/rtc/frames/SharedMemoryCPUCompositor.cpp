#include "zarn/protocol/rtc/frames/SharedMemoryCPUCompositor.h"

namespace zarn {

SharedMemoryCPUCompositor::SharedMemoryCPUCompositor(const LogComponentPtr& logger,
                                                     ComposeFunction compose)
    : log_(logger->CreateChild("shm_compositor")),
      cpuCompositor_(std::make_shared<CaptureCompositorCPU>(log_)),
      compose_(std::move(compose)),
      factory_(log_),
      thread_(ThreadRunnerStdThread::Create("shm_compose", ThreadPriority::AboveNormal)) {
  if (!compose_) {
    compose_ = [cpu = cpuCompositor_](
                   const std::shared_ptr<CompositedScreenCaptureStorage>& captured,
                   BitmapBuffer& output, BitmapStorageFactory& factory) {
      // The timings are the encoders' to report; nothing here reports them.
      ComposeStats stats;
      return cpu->Compose(captured, output, factory, stats);
    };
  }
}

SharedMemoryCPUCompositor::~SharedMemoryCPUCompositor() {
  // The compose task touches every other member: stop it first.
  thread_.reset();
}

void SharedMemoryCPUCompositor::Push(const BitmapBuffer& frame, int64_t captureTime) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.emplace(frame, captureTime);
    if (workerScheduled_) return;
    workerScheduled_ = true;
  }
  thread_->RunAsync([this] { ComposeTask(); });
}

void SharedMemoryCPUCompositor::ComposeTask() {
  for (;;) {
    std::pair<BitmapBuffer, int64_t> next;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!pending_) {
        workerScheduled_ = false;
        return;
      }
      next = std::move(*pending_);
      pending_.reset();
    }
    if (auto composed = ComposeOne(next.first, next.second)) ComposedFrameSignal(*composed);
  }
}

std::optional<SharedMemoryCPUCompositor::ComposedFrame> SharedMemoryCPUCompositor::ComposeOne(
    const BitmapBuffer& frame, int64_t captureTime) {
  auto captured = std::dynamic_pointer_cast<CompositedScreenCaptureStorage>(
      BitmapStorageInterface::FindCompositedStorage(frame.GetStorage()));
  if (!captured) {
    log_->Log(Logger::Error, "Did not get composited capture storage - dropping");
    return std::nullopt;
  }
  // The composition reuses the output frame, and so its block, while the frame's properties
  // stay; a failed one leaves it without storage and the next frame tries again.
  CompositorFrame result = compose_(captured, output_, factory_);
  if (result.frame.IsEmpty()) return std::nullopt;
  auto storage = FindSharedMemoryStorage(result.frame.GetStorage());
  if (!storage) return std::nullopt;
  storage->AppendDirtyRects(result.dirtyRects);
  return ComposedFrame{std::move(storage), captureTime};
}

}  // namespace zarn
