/*
 * Stands in for a captured screen buffer in tests: the getters hand back public fields that the
 * constructor fills and a test may change at any time. GetSize alone makes a choice, between the
 * image and the extent.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"

namespace zarn::test {

// A screen capture buffer whose every answer the test sets.
class TestScreenBuffer : public ScreenCapture::ScreenCaptureBuffer {
 public:
  TestScreenBuffer(std::string id, Size extent, std::vector<Rect> dirty = {},
                   std::optional<BitmapBuffer> image = std::nullopt,
                   std::pair<int32_t, int32_t> at = {0, 0})
      : screenId(std::move(id)),
        extent(extent),
        origin(at),
        dirtyRects(std::move(dirty)),
        frame(std::move(image)) {}

  // The image's own size wins when there is one, so a test can model a capture scaled against its
  // screen: extent 1920x1080 with a 960x540 image answers 960x540 here and 1920x1080 from
  // GetExtent.
  Size GetSize() const override { return frame ? frame->GetSize() : extent; }
  Size GetExtent() const override { return extent; }
  std::string GetScreenId() const override { return screenId; }
  std::pair<int32_t, int32_t> GetOrigin() const override { return origin; }
  std::vector<Rect> GetDirtyRects() const override { return dirtyRects; }
  std::optional<BitmapBuffer> GetFrame() const override { return frame; }
  TimeVal GetCaptureTime() const override { return captureTime; }
  TimeVal GetCaptureDuration() const override { return captureDuration; }

  std::string screenId;
  Size extent;
  std::pair<int32_t, int32_t> origin;
  std::vector<Rect> dirtyRects;
  std::optional<BitmapBuffer> frame;
  // The constructor takes neither time, so a test that depends on them assigns both fields
  // afterwards.
  TimeVal captureTime;
  TimeVal captureDuration;
};

}  // namespace zarn::test
