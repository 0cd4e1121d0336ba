#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"

namespace zarn {

// The hand-over of captured images from the capturers' threads to the thread that takes them
// in. Only the newest image of each screen of each capturer waits: an image that arrives while an
// older one of the same screen still waits replaces it and carries the older one's changed
// rectangles, so nothing that changed on the screen is lost, and a consumer that falls behind
// holds at most one image per screen instead of a backlog of full-screen buffers. The images
// waiting are taken in the order of their arrival. Thread-safe.
class LatestScreenBuffers {
 public:
  using Buffer = std::shared_ptr<ScreenCapture::ScreenCaptureBuffer>;
  struct Entry {
    const ScreenCapture* source = nullptr;  // the capturer that delivered it
    Buffer buffer;
  };

  // Past this many rectangles carried over, they are collapsed into their bounding rectangle.
  static constexpr size_t kMaxCarriedRects = 32;

  // Keeps the image as the newest of its screen. True when nothing waited before, that is when
  // the caller must arrange for a Take; false when a Take is already due.
  bool Offer(const ScreenCapture* source, Buffer buffer);
  // Every image waiting, oldest arrival first; the next Offer asks for a Take again.
  std::vector<Entry> Take();
  // Images waiting now.
  size_t Waiting() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> waiting_;  // guarded by mutex_
  bool due_ = false;            // guarded by mutex_: a Take was asked for and has not run
};

}  // namespace zarn
