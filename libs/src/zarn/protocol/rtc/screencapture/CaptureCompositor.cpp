/*
 * Keeps the newest buffer of each captured screen in a map shared through a context, and turns
 * that map into frames without copying pixels. Ingest files a buffer and its changed regions under
 * the screen's id; MakeComposedFrame wraps the same context in a storage, through which a consumer
 * later takes the buffers and the ingest count. The context's mutex guards the map, the flag and
 * the counter, and is not held while a buffer is asked for its frame.
 */
#include "zarn/protocol/rtc/screencapture/CaptureCompositor.h"

#include <algorithm>
#include <utility>

#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

// How many of the latest stored rectangles a new one is tested against, so that an ingest costs
// a bounded number of comparisons however long the list has grown.
constexpr size_t kContainmentWindow = 16;

// The stored rectangle contains the new one when their bounding box is no larger than it.
bool Contains(const Rect& stored, const Rect& added) {
  // 64-bit so that no capturer's rectangle can overflow the sums.
  const int64_t left = std::min(stored.x, added.x);
  const int64_t top = std::min(stored.y, added.y);
  const int64_t right = std::max(int64_t{stored.x} + stored.width, int64_t{added.x} + added.width);
  const int64_t bottom =
      std::max(int64_t{stored.y} + stored.height, int64_t{added.y} + added.height);
  // Stored {0,0,10,10} and added {2,2,3,3} span 10 x 10 = 100, the stored area, so the new one
  // adds nothing. Added {8,8,4,4} spans 12 x 12 = 144 and is not contained.
  return (right - left) * (bottom - top) == int64_t{stored.width} * stored.height;
}

}  // namespace

CaptureCompositor::CaptureCompositor(const LogComponentPtr& logger)
    : log_(logger->CreateChild("smcc")), context_(std::make_shared<CaptureCompositorContext>()) {}

void CaptureCompositor::Ingest(std::shared_ptr<ScreenCapture::ScreenCaptureBuffer> buffer) {
  if (!buffer) return;
  if (IsTraceCategoryEnabled(TraceCategory::Compositor)) {
    TraceInstant(TraceCategory::Compositor, "ingest");
  }
  if (log_->IsEnabled(Logger::Trace)) log_->Log(Logger::Trace, "Screen buffer updated");
  const Size extent = buffer->GetExtent();
  const std::vector<Rect> rects = buffer->GetDirtyRects();
  std::string screenId = buffer->GetScreenId();

  std::lock_guard<std::mutex> hold(context_->mutex);
  // Screens of the previous layout would be composed at places that no longer exist.
  if (extent != extent_) context_->buffers.clear();
  // An existing entry keeps its regions when its buffer is replaced: they have not been converted
  // yet, so the newer buffer still has to be converted there.
  CaptureBufferInfo& info = context_->buffers[std::move(screenId)];
  info.buffer = std::move(buffer);
  for (const Rect& rect : rects) {
    const size_t n = info.dirtyRects.size();
    // With 20 regions stored the search covers indexes 4 to 19. A duplicate of an older region is
    // stored again, which repeats a conversion but loses no change.
    const size_t first = n > kContainmentWindow ? n - kContainmentWindow : 0;
    const bool contained =
        std::any_of(info.dirtyRects.begin() + static_cast<ptrdiff_t>(first), info.dirtyRects.end(),
                    [&](const Rect& stored) { return Contains(stored, rect); });
    if (!contained) info.dirtyRects.push_back(rect);
  }
  extent_ = extent;
  context_->updated = true;
  ++context_->ingestCount;
}

void CaptureCompositor::Clear() {
  std::lock_guard<std::mutex> hold(context_->mutex);
  context_->buffers.clear();
}

void CaptureCompositor::SetOutputFormat(PixelFormat format,
                                        const colorspace::ColorSpaceInfo& colorSpace) {
  // Read by the next MakeComposedFrame; storages already handed out keep the format and colour
  // space they were built with.
  outputFormat_ = format;
  outputColorSpace_ = colorSpace;
}

CaptureCompositor::ComposedFrameResult CaptureCompositor::MakeComposedFrame() {
  Size extent;
  {
    std::lock_guard<std::mutex> hold(context_->mutex);
    extent = extent_;
  }
  auto storage = std::make_shared<CompositedScreenCaptureStorage>(
      context_, outputFormat_, outputColorSpace_, extent, log_->CreateChild("smccc"));
  ComposedFrameResult result;
  result.frame = BitmapBuffer(std::move(storage), Rect{0, 0, extent.width, extent.height});
  result.frame.SetColorSpace(outputColorSpace_);
  std::lock_guard<std::mutex> hold(context_->mutex);
  result.updated = std::exchange(context_->updated, false);
  return result;
}

CompositedScreenCaptureStorage::CompositedScreenCaptureStorage(
    std::shared_ptr<CaptureCompositor::CaptureCompositorContext> context, PixelFormat format,
    const colorspace::ColorSpaceInfo& colorSpace, Size extent, LogComponentPtr log)
    : context_(std::move(context)),
      format_(format),
      colorSpace_(colorSpace),
      extent_(extent),
      log_(std::move(log)) {}

std::vector<std::pair<std::string, BitmapBuffer>> CompositedScreenCaptureStorage::GetScreenFrames()
    const {
  std::map<std::string, CaptureCompositor::CaptureBufferInfo> copy;
  {
    std::lock_guard<std::mutex> hold(context_->mutex);
    // Copying the map shares the buffers and keeps them alive, so GetFrame runs below without
    // holding up Ingest, even if another thread takes the buffers meanwhile.
    copy = context_->buffers;
  }
  std::vector<std::pair<std::string, BitmapBuffer>> frames;
  for (const auto& [id, info] : copy) {
    if (!info.buffer) continue;
    if (auto frame = info.buffer->GetFrame()) frames.emplace_back(id, std::move(*frame));
  }
  return frames;
}

uint64_t CompositedScreenCaptureStorage::TakeIngestCount() {
  std::lock_guard<std::mutex> hold(context_->mutex);
  return std::exchange(context_->ingestCount, 0);
}

std::optional<Size> CompositedScreenCaptureStorage::GetFirstScreenExtent() const {
  std::lock_guard<std::mutex> hold(context_->mutex);
  if (context_->buffers.empty() || !context_->buffers.begin()->second.buffer) return std::nullopt;
  return context_->buffers.begin()->second.buffer->GetExtent();
}

std::map<std::string, CaptureCompositor::CaptureBufferInfo>
CompositedScreenCaptureStorage::TakeBuffers() {
  std::lock_guard<std::mutex> hold(context_->mutex);
  // The next Ingest of a screen starts a new entry, with no regions left from those handed over.
  return std::exchange(context_->buffers, {});
}

}  // namespace zarn
