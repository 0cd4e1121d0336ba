#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"

#include <utility>

namespace zarn {

CompositedScreenCaptureStorage::CompositedScreenCaptureStorage(
    std::shared_ptr<CaptureContext> context, PixelFormat outputFormat,
    const colorspace::ColorSpaceInfo& outputColorSpace)
    : context_(std::move(context)),
      outputFormat_(outputFormat),
      outputColorSpace_(outputColorSpace) {}

Size CompositedScreenCaptureStorage::GetSize() const {
  std::lock_guard<std::mutex> hold(context_->mutex);
  return context_->buffers.empty() ? Size{} : context_->buffers.begin()->second.extent;
}

std::map<int64_t, ScreenCaptureEntry> CompositedScreenCaptureStorage::TakeBuffers() {
  std::lock_guard<std::mutex> hold(context_->mutex);
  return std::exchange(context_->buffers, {});
}

uint64_t CompositedScreenCaptureStorage::TakeIngestCount() {
  std::lock_guard<std::mutex> hold(context_->mutex);
  return std::exchange(context_->ingestCount, 0);
}

CaptureCompositor::CaptureCompositor(PixelFormat outputFormat,
                                     const colorspace::ColorSpaceInfo& outputColorSpace)
    : outputFormat_(outputFormat), outputColorSpace_(outputColorSpace) {}

void CaptureCompositor::Ingest(int64_t screenId, ScreenCaptureEntry entry) {
  std::lock_guard<std::mutex> hold(context_->mutex);
  ++context_->ingestCount;
  auto [it, added] = context_->buffers.try_emplace(screenId);
  if (!added) {
    // The rectangles not yet composed still differ from what the output holds.
    std::vector<Rect> rects = std::move(it->second.dirtyRects);
    rects.insert(rects.end(), entry.dirtyRects.begin(), entry.dirtyRects.end());
    entry.dirtyRects = std::move(rects);
  }
  it->second = std::move(entry);
}

BitmapBuffer CaptureCompositor::MakeFrame() const {
  return BitmapBuffer(
      std::make_shared<CompositedScreenCaptureStorage>(context_, outputFormat_, outputColorSpace_));
}

}  // namespace zarn
