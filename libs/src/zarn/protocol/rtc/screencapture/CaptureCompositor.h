#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zarn/base/TimeVal.h"
#include "zarn/graphics/BitmapBuffer.h"

namespace zarn {

// The latest image of one screen, as its capturer handed it in.
struct ScreenCaptureEntry {
  BitmapBuffer frame;
  Size extent;          // the whole captured desktop, as this screen's capturer sees it
  int32_t originX = 0;  // the screen's place in the desktop
  int32_t originY = 0;
  std::vector<Rect> dirtyRects;  // changed since the last composition, in screen coordinates
  TimeVal captureTime;           // monotonic; zero when the capturer gives none
  TimeVal captureDuration;
};

// What the capture shares with every composited frame it hands out: the screens taken in and
// not yet composed, and how many were taken in.
struct CaptureContext {
  std::mutex mutex;
  std::map<int64_t, ScreenCaptureEntry> buffers;  // by screen id
  uint64_t ingestCount = 0;
};

// The storage of a composited capture: a live view of the capture's held screens, composed
// only when an encoder asks (CaptureCompositorCPU). Made by CaptureCompositor::MakeFrame.
class CompositedScreenCaptureStorage : public BitmapStorageInterface {
 public:
  CompositedScreenCaptureStorage(std::shared_ptr<CaptureContext> context, PixelFormat outputFormat,
                                 const colorspace::ColorSpaceInfo& outputColorSpace);

  // The extent of the first held screen, or nothing.
  Size GetSize() const override;
  // The pixel format the frame is to be composed into.
  PixelFormat GetPixelFormat() const override { return outputFormat_; }
  uint32_t GetStorageType() const override { return kCompositedCaptureStorageType; }
  const colorspace::ColorSpaceInfo& GetOutputColorSpace() const { return outputColorSpace_; }

  // Hands over the held screens, leaving none.
  std::map<int64_t, ScreenCaptureEntry> TakeBuffers();
  // The screens taken in since the last call.
  uint64_t TakeIngestCount();

 private:
  std::shared_ptr<CaptureContext> context_;
  PixelFormat outputFormat_;
  colorspace::ColorSpaceInfo outputColorSpace_;
};

// Holds the latest image of every screen of the capture. Any thread.
class CaptureCompositor {
 public:
  CaptureCompositor(PixelFormat outputFormat, const colorspace::ColorSpaceInfo& outputColorSpace);

  // A screen's new image replaces the one held; its rectangles add to those not yet composed.
  void Ingest(int64_t screenId, ScreenCaptureEntry entry);
  // A frame over the held screens, to compose when it is encoded.
  BitmapBuffer MakeFrame() const;

 private:
  std::shared_ptr<CaptureContext> context_ = std::make_shared<CaptureContext>();
  PixelFormat outputFormat_;
  colorspace::ColorSpaceInfo outputColorSpace_;
};

}  // namespace zarn
