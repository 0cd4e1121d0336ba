#include "zarn/protocol/rtc/screencapture/LatestScreenBuffers.h"

#include <algorithm>
#include <string>

namespace zarn {

namespace {

Rect Bounds(const std::vector<Rect>& rects) {
  int32_t left = rects.front().x, top = rects.front().y;
  int32_t right = left + rects.front().width, bottom = top + rects.front().height;
  for (const Rect& r : rects) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  return Rect{left, top, right - left, bottom - top};
}

// A newer image of a screen standing in for the images it replaced: everything is the newer
// image's, except that the changed rectangles of the replaced ones come first.
class CarriedChangesBuffer : public ScreenCapture::ScreenCaptureBuffer {
 public:
  CarriedChangesBuffer(LatestScreenBuffers::Buffer newest, std::vector<Rect> carried)
      : newest_(std::move(newest)), carried_(std::move(carried)) {}
  Size GetSize() const override { return newest_->GetSize(); }
  Size GetExtent() const override { return newest_->GetExtent(); }
  std::string GetScreenId() const override { return newest_->GetScreenId(); }
  std::pair<int32_t, int32_t> GetOrigin() const override { return newest_->GetOrigin(); }
  std::vector<Rect> GetDirtyRects() const override {
    std::vector<Rect> rects = carried_;
    const std::vector<Rect> own = newest_->GetDirtyRects();
    rects.insert(rects.end(), own.begin(), own.end());
    return rects;
  }
  std::optional<BitmapBuffer> GetFrame() const override { return newest_->GetFrame(); }
  TimeVal GetCaptureTime() const override { return newest_->GetCaptureTime(); }
  TimeVal GetCaptureDuration() const override { return newest_->GetCaptureDuration(); }

 private:
  LatestScreenBuffers::Buffer newest_;
  std::vector<Rect> carried_;
};

// The replaced image's changes, when they mean the same place in the newer one: another size,
// extent or origin (a new layout) makes the newer image count as a new picture anyway.
bool SamePlace(const ScreenCapture::ScreenCaptureBuffer& a,
               const ScreenCapture::ScreenCaptureBuffer& b) {
  return a.GetSize() == b.GetSize() && a.GetExtent() == b.GetExtent() &&
         a.GetOrigin() == b.GetOrigin();
}

}  // namespace

bool LatestScreenBuffers::Offer(const ScreenCapture* source, Buffer buffer) {
  if (!buffer) return false;
  const std::string screen = buffer->GetScreenId();
  Buffer replaced;  // released outside the lock: a storage may take its own locks as it goes
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) {
    return e.source == source && e.buffer->GetScreenId() == screen;
  });
  if (it != waiting_.end()) {
    replaced = std::move(it->buffer);
    waiting_.erase(it);
    if (SamePlace(*replaced, *buffer)) {
      std::vector<Rect> carried = replaced->GetDirtyRects();
      if (carried.size() > kMaxCarriedRects) carried = {Bounds(carried)};
      if (!carried.empty())
        buffer = std::make_shared<CarriedChangesBuffer>(std::move(buffer), std::move(carried));
    }
  }
  waiting_.push_back(Entry{source, std::move(buffer)});
  return !std::exchange(due_, true);
}

std::vector<LatestScreenBuffers::Entry> LatestScreenBuffers::Take() {
  std::lock_guard lock(mutex_);
  due_ = false;
  return std::exchange(waiting_, {});
}

size_t LatestScreenBuffers::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace zarn
