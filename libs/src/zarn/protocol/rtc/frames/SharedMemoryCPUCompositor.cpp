#include "zarn/protocol/rtc/frames/SharedMemoryCPUCompositor.h"

namespace zarn {

SharedMemoryCPUCompositor::SharedMemoryCPUCompositor(const LogComponentPtr& logger,
                                                     ComposeFunction compose)
    : log_(logger->CreateChild("shm_compositor")),
      compose_(std::move(compose)),
      factory_(log_),
      thread_(ThreadRunnerStdThread::Create("shm_compose", ThreadPriority::AboveNormal)) {}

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
  Composition result = compose_(frame, output_, factory_);
  if (result.status == Composition::Status::NoCompositedStorage) {
    log_->Log(Logger::Error, "Did not get composited capture storage - dropping");
    return std::nullopt;
  }
  if (result.status != Composition::Status::Composed || result.frame.IsEmpty()) {
    return std::nullopt;
  }
  output_ = result.frame;
  auto storage = FindSharedMemoryStorage(result.frame.GetStorage());
  if (!storage) return std::nullopt;
  storage->AppendDirtyRects(result.changed);
  return ComposedFrame{std::move(storage), captureTime};
}

}  // namespace zarn
