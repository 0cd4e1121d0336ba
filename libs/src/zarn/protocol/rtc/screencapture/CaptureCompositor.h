#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"
#include "zarn/graphics/BitmapBuffer.h"
#include "zarn/graphics/FrameTracer.h"
#include "zarn/protocol/rtc/screencapture/ScreenCapture.h"

namespace zarn {

// Takes in the capturer's screen buffers and hands out frames that stand for the whole captured
// desktop. CaptureCompositor is the one implementation.
class FrameIngestInterface {
 public:
  // What one composition of a composited frame took; the encoders report it with their
  // capture statistics.
  struct ComposeStats {
    TimeVal totalTime;       // the whole composition
    TimeVal copyTime;        // converting the screens
    TimeVal captureTime;     // the capturers' own durations of the screens converted
    TimeVal captureLatency;  // now minus the capture time of the last screen converted that has one
    uint64_t ingestCount = 0;  // buffers taken in since the previous composition
  };
  // A composition's result.
  struct CompositorFrame {
    BitmapBuffer frame;  // shares the output's storage; without one nothing can be encoded
    std::vector<Rect> dirtyRects;  // what changed, in output coordinates
  };
  struct ComposedFrameResult {
    BitmapBuffer frame;
    bool updated = false;  // a buffer was taken in since the previous frame was made
  };

  virtual ~FrameIngestInterface() = default;
  virtual void Ingest(std::shared_ptr<ScreenCapture::ScreenCaptureBuffer> buffer) = 0;
  virtual void Clear() = 0;
  virtual void SetOutputFormat(PixelFormat format,
                               const colorspace::ColorSpaceInfo& colorSpace) = 0;
  virtual std::optional<int32_t> QueryOptional() = 0;
  virtual ComposedFrameResult MakeComposedFrame() = 0;
};

using ComposeStats = FrameIngestInterface::ComposeStats;
using CompositorFrame = FrameIngestInterface::CompositorFrame;

// Holds the latest buffer of every captured screen and the regions changed since they were
// last composed. It copies no pixels: the frames it makes refer to its live state, and their
// consumers (the CPU compositor, the hardware encoders' input) decide how screens are merged.
// Ingest and Clear run on the capturer's thread, SetOutputFormat and MakeComposedFrame on the
// session control's; the context's mutex keeps the two apart.
class CaptureCompositor : public FrameIngestInterface {
 public:
  struct CaptureBufferInfo {
    std::shared_ptr<ScreenCapture::ScreenCaptureBuffer> buffer;
    std::vector<Rect> dirtyRects;  // screen coordinates, accumulated since the entry was made
  };
  // Shared by the compositor and every composited storage made from it.
  struct CaptureCompositorContext {
    std::mutex mutex;
    std::map<std::string, CaptureBufferInfo> buffers;  // by screen id, byte-wise order
    bool updated = false;
    uint64_t ingestCount = 0;
  };

  explicit CaptureCompositor(const LogComponentPtr& logger);

  // Keeps the buffer as its screen's latest; a buffer of another extent drops every other
  // screen first.
  void Ingest(std::shared_ptr<ScreenCapture::ScreenCaptureBuffer> buffer) override;
  // Drops every held screen; the extent and the updated flag stay.
  void Clear() override;
  void SetOutputFormat(PixelFormat format, const colorspace::ColorSpaceInfo& colorSpace) override;
  // Nothing asks for it; always empty.
  std::optional<int32_t> QueryOptional() override { return std::nullopt; }
  // A frame over the live state, and whether anything was taken in since the previous one.
  ComposedFrameResult MakeComposedFrame() override;

 private:
  LogComponentPtr log_;
  std::shared_ptr<CaptureCompositorContext> context_;
  PixelFormat outputFormat_ = PixelFormat::I420;
  Size extent_;  // guarded by the context's mutex
  colorspace::ColorSpaceInfo outputColorSpace_;
};

// The storage of a composited frame: a live view of the compositor's held screens, composed
// only when a consumer asks. It has no planes of its own.
class CompositedScreenCaptureStorage : public BitmapStorageInterface,
                                       public CompositedScreenFrames {
 public:
  CompositedScreenCaptureStorage(
      std::shared_ptr<CaptureCompositor::CaptureCompositorContext> context, PixelFormat format,
      const colorspace::ColorSpaceInfo& colorSpace, Size extent, LogComponentPtr log);

  // The compositor's extent when the frame was made.
  Size GetSize() const override { return extent_; }
  // The pixel format the frame is to be composed into.
  PixelFormat GetPixelFormat() const override { return format_; }
  uint32_t GetStorageType() const override { return kCompositedCaptureStorageType; }
  const colorspace::ColorSpaceInfo& GetColorSpace() const { return colorSpace_; }
  const std::shared_ptr<CaptureCompositor::CaptureCompositorContext>& GetContext() const {
    return context_;
  }

  std::vector<std::pair<std::string, BitmapBuffer>> GetScreenFrames() const override;
  // Buffers taken in since the last call.
  uint64_t TakeIngestCount();
  // The extent reported by the buffer of the smallest screen id, if any screen is held.
  std::optional<Size> GetFirstScreenExtent() const;
  // Hands over every held screen, leaving none, so that each buffer is composed once.
  std::map<std::string, CaptureCompositor::CaptureBufferInfo> TakeBuffers();

 private:
  std::shared_ptr<CaptureCompositor::CaptureCompositorContext> context_;
  PixelFormat format_;
  colorspace::ColorSpaceInfo colorSpace_;
  Size extent_;
  LogComponentPtr log_;
};

}  // namespace zarn
