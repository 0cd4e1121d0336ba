#include "zarn/protocol/rtc/screencapture/CaptureCompositorCPU.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace zarn {
namespace {

struct OutputShape {
  bool chromaHalved;
  int64_t bytesPerSample;
};

// The formats a composition can produce.
std::optional<OutputShape> OutputShapeOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::I420:
      return OutputShape{true, 1};
    case PixelFormat::I444:
      return OutputShape{false, 1};
    case PixelFormat::I444_10bit:
    case PixelFormat::I444_12bit:
      return OutputShape{false, 2};
    case PixelFormat::I420_10bit:
      return OutputShape{true, 2};
    default:
      return std::nullopt;
  }
}

bool MustReallocate(const BitmapBuffer& output, Size extent, PixelFormat format,
                    const colorspace::ColorSpaceInfo& colorSpace) {
  return output.IsEmpty() || output.GetSize() != extent || output.GetPixelFormat() != format ||
         !output.GetColorSpace() || !(*output.GetColorSpace() == colorSpace);
}

void CopyRows(const uint8_t* from, int64_t fromStride, uint8_t* to, int64_t toStride, int64_t rows,
              int64_t bytes) {
  for (int64_t row = 0; row < rows; ++row) {
    std::memcpy(to + row * toStride, from + row * fromStride, static_cast<size_t>(bytes));
  }
}

// Copies `region` (source coordinates inside `visible`) of the source planes to the output at
// `origin` plus the region's place, clipped to both frames.
void CopyRegion(const YuvPlanarAccess& from, const Rect& visible, const YuvPlanarAccess& to,
                Size outputSize, int32_t originX, int32_t originY, Rect region,
                const OutputShape& shape) {
  int64_t x0 = std::max<int64_t>(region.x, 0);
  int64_t y0 = std::max<int64_t>(region.y, 0);
  int64_t x1 = std::min<int64_t>(int64_t{region.x} + region.width, visible.width);
  int64_t y1 = std::min<int64_t>(int64_t{region.y} + region.height, visible.height);
  // Clip to the output.
  x0 = std::max<int64_t>(x0, -int64_t{originX});
  y0 = std::max<int64_t>(y0, -int64_t{originY});
  x1 = std::min<int64_t>(x1, int64_t{outputSize.width} - originX);
  y1 = std::min<int64_t>(y1, int64_t{outputSize.height} - originY);
  if (shape.chromaHalved) {
    // Whole chroma samples only: widen to even edges, within both frames.
    x0 &= ~int64_t{1};
    y0 &= ~int64_t{1};
    x1 = std::min<int64_t>({x1 + (x1 & 1), visible.width, int64_t{outputSize.width} - originX});
    y1 = std::min<int64_t>({y1 + (y1 & 1), visible.height, int64_t{outputSize.height} - originY});
  }
  if (x0 >= x1 || y0 >= y1) return;
  const int64_t b = shape.bytesPerSample;
  const int64_t sx = visible.x + x0, sy = visible.y + y0;  // in the source's storage
  const int64_t dx = originX + x0, dy = originY + y0;
  CopyRows(from.dataY + sy * from.strideY + sx * b, from.strideY,
           to.dataY + dy * to.strideY + dx * b, to.strideY, y1 - y0, (x1 - x0) * b);
  const int64_t d = shape.chromaHalved ? 2 : 1;
  const int64_t rows = (y1 - y0 + d - 1) / d, bytes = (x1 - x0 + d - 1) / d * b;
  CopyRows(from.dataU + sy / d * from.strideU + sx / d * b, from.strideU,
           to.dataU + dy / d * to.strideU + dx / d * b, to.strideU, rows, bytes);
  CopyRows(from.dataV + sy / d * from.strideV + sx / d * b, from.strideV,
           to.dataV + dy / d * to.strideV + dx / d * b, to.strideV, rows, bytes);
}

TimeVal Since(const TimeVal& start) {
  const TimeVal now = TimeVal::Now();
  return TimeVal::Until(now, start);
}

}  // namespace

CaptureCompositorCPU::CaptureCompositorCPU(const LogComponentPtr& logger)
    : log_(logger->CreateChild("capcom_cpu")) {}

CompositorFrame CaptureCompositorCPU::Compose(
    const std::shared_ptr<CompositedScreenCaptureStorage>& storage, BitmapBuffer& output,
    BitmapStorageFactory& factory, ComposeStats& stats) {
  log_->Log(Logger::Trace, "Starting compositing");
  const TimeVal start = TimeVal::Now();
  stats = {};
  if (!storage) {
    stats.totalTime = Since(start);
    return {output, {}};
  }
  stats.ingestCount = storage->TakeIngestCount();
  const auto buffers = storage->TakeBuffers();
  if (buffers.empty()) {
    stats.totalTime = Since(start);
    return {output, {}};
  }
  // Every screen's capturer must agree on the desktop's extent.
  const Size extent = buffers.begin()->second.extent;
  for (const auto& [id, entry] : buffers) {
    if (entry.extent != extent) {
      stats.totalTime = Since(start);
      return {output, {}};
    }
  }

  const PixelFormat format = storage->GetPixelFormat();
  const colorspace::ColorSpaceInfo& colorSpace = storage->GetOutputColorSpace();
  const auto shape = OutputShapeOf(format);
  bool full = false;
  if (MustReallocate(output, extent, format, colorSpace)) {
    log_->Log(Logger::Info, "Frame properties changed - realloc");
    if (!shape) {
      stats.totalTime = Since(start);
      return {output, {}};
    }
    std::shared_ptr<BitmapStorageInterface> made;
    if (extent.width >= 0 && extent.width <= 32768 && extent.height >= 0 &&
        extent.height <= 32768 && int64_t{extent.width} * extent.height <= 268435456) {
      made = factory.Create(format, extent, BitmapStorageFactory::Align{128, 128});
    }
    output = BitmapBuffer(made);
    if (!made) {
      log_->Log(Logger::Error, "Could not allocate frame");
      stats.totalTime = Since(start);
      return {output, {}};
    }
    output.SetColorSpace(colorSpace);
    made->FillBlack();
    full = true;
  }
  if (!shape) {  // an output the caller made in a format not composed here
    stats.totalTime = Since(start);
    return {output, {}};
  }
  const YuvPlanarAccess* target = output.GetStorage()->GetPlanarAccess();

  for (const auto& [id, entry] : buffers) {
    const BitmapBuffer& screen = entry.frame;
    if (screen.IsEmpty()) continue;
    // A storage that lives outside CPU memory hands out a readable copy.
    const auto readable = screen.GetStorage()->CopyToCPUStorage();
    if (!readable) {
      log_->Log(Logger::Error, "Dropping capture: no CPU accessible storage");
      continue;
    }
    // Screens come in the output's own format; converting other layouts is not done here.
    if (readable->GetPixelFormat() != format) {
      log_->Log(Logger::Info, "Dropping incompatible format");
      continue;
    }
    const YuvPlanarAccess* source = readable->GetPlanarAccess();
    if (source == nullptr || target == nullptr) {
      log_->Log(Logger::Error, "Dropping capture: format {} pixels not readable",
                static_cast<int32_t>(readable->GetPixelFormat()));
      continue;
    }
    const TimeVal copyStart = TimeVal::Now();
    const Rect& visible = screen.GetVisibleRect();
    if (full) {
      CopyRegion(*source, visible, *target, extent, entry.originX, entry.originY,
                 Rect{0, 0, visible.width, visible.height}, *shape);
    } else {
      for (const Rect& rect : entry.dirtyRects) {
        CopyRegion(*source, visible, *target, extent, entry.originX, entry.originY, rect, *shape);
      }
    }
    stats.copyTime = stats.copyTime + Since(copyStart);
    stats.captureTime = stats.captureTime + entry.captureDuration;
    if (!entry.captureTime.IsZero()) {
      const TimeVal latency = TimeVal::Until(TimeVal::Now(), entry.captureTime);
      if (!latency.IsZero()) stats.captureLatency = latency;
    }
  }

  std::vector<Rect> dirty;
  dirty.reserve(32);
  if (full) {
    dirty.push_back(Rect{0, 0, extent.width, extent.height});
  } else {
    for (const auto& [id, entry] : buffers) {
      for (const Rect& r : entry.dirtyRects) {
        dirty.push_back(Rect{r.x + entry.originX, r.y + entry.originY, r.width, r.height});
      }
    }
  }
  stats.totalTime = Since(start);
  log_->Log(Logger::Trace, "Ending compositing: Total:{}ms", stats.totalTime.ToMilliseconds());
  return {output, std::move(dirty)};
}

}  // namespace zarn
