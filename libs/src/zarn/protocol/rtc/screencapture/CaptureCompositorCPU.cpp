#include "zarn/protocol/rtc/screencapture/CaptureCompositorCPU.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zarn/base/Parallel.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

using BufferMap = std::map<std::string, CaptureCompositor::CaptureBufferInfo>;

bool IsComposedFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::I420:
    case PixelFormat::I444:
    case PixelFormat::I444_10bit:
    case PixelFormat::I420_10bit:
    case PixelFormat::I444_12bit:
      return true;
    default:
      return false;
  }
}

// The screen formats converted into each output format. 2:10:10:10 screens in the AR30 order
// are not among them: the converter has no path from that layout, so such a screen's area would
// silently keep stale pixels.
bool IsAcceptedSource(PixelFormat source, PixelFormat output) {
  switch (output) {
    case PixelFormat::I420:
      return source == PixelFormat::RGBA || source == PixelFormat::BGRA ||
             source == PixelFormat::I420 || source == PixelFormat::NV12;
    case PixelFormat::I444:
      return source == PixelFormat::RGBA || source == PixelFormat::BGRA;
    case PixelFormat::I444_10bit:
    case PixelFormat::I420_10bit:
    case PixelFormat::I444_12bit:
      return source == PixelFormat::AB30;
    default:
      return false;
  }
}

bool MustReallocate(const BitmapBuffer& output, Size extent, PixelFormat format,
                    const colorspace::ColorSpaceInfo& colorSpace) {
  // Field by field; a floating-point field that is not a number never compares equal.
  return output.IsEmpty() || output.GetSize() != extent || output.GetPixelFormat() != format ||
         !output.GetColorSpace() || !(*output.GetColorSpace() == colorSpace);
}

TimeVal Since(const TimeVal& start) { return TimeVal::Until(TimeVal::Now(), start); }

// What converting one screen added to the statistics; summed on the composing thread after
// every worker has finished, so that no sum is lost to simultaneous additions.
struct ScreenStats {
  bool copied = false;
  TimeVal copyTime;
  TimeVal captureTime;
  TimeVal captureLatency;
};

struct ScreenJob {
  const CaptureCompositor::CaptureBufferInfo* info;
  ScreenStats stats;
};

// The part of the output a screen's conversion may write, edges excluded on the right and at the
// bottom; empty for a screen that writes nothing.
struct Area {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Meets(const Area& other) const {
    return !IsEmpty() && !other.IsEmpty() && left < other.right && other.left < right &&
           top < other.bottom && other.top < bottom;
  }
};

bool Is420(PixelFormat format) {
  return format == PixelFormat::I420 || format == PixelFormat::I420_10bit;
}

// The screen's frame at its origin; in a 4:2:0 output grown to whole chroma samples, since a
// screen at an odd column or row writes the chroma sample it shares with its neighbour.
Area AreaOf(const CaptureCompositor::CaptureBufferInfo& info, PixelFormat output) {
  const std::optional<BitmapBuffer> frame = info.buffer->GetFrame();
  if (!frame || frame->IsEmpty()) return {};
  const auto [x, y] = info.buffer->GetOrigin();
  const Rect& visible = frame->GetVisibleRect();
  Area area{x, y, int64_t{x} + visible.width, int64_t{y} + visible.height};
  if (Is420(output)) {
    area.left &= ~int64_t{1};
    area.top &= ~int64_t{1};
    area.right = (area.right + 1) & ~int64_t{1};
    area.bottom = (area.bottom + 1) & ~int64_t{1};
  }
  return area;
}

// Screens whose areas meet, directly or through others, in groups; each group's screens in id
// order and the groups in the order of their first screen. A group is converted by one worker,
// screen after screen, so every output sample has one writer at a time and ends with what
// converting the screens one by one in id order gives.
std::vector<std::vector<ScreenJob*>> GroupByArea(std::vector<ScreenJob>& jobs, PixelFormat output) {
  std::vector<Area> areas;
  for (const ScreenJob& job : jobs) areas.push_back(AreaOf(*job.info, output));
  std::vector<size_t> group(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    group[i] = i;
    for (size_t j = 0; j < i; ++j) {
      if (!areas[i].Meets(areas[j]) || group[j] == group[i]) continue;
      // Joins i's group into j's, keeping the lower label.
      const size_t from = std::max(group[i], group[j]), into = std::min(group[i], group[j]);
      for (size_t k = 0; k <= i; ++k)
        if (group[k] == from) group[k] = into;
    }
  }
  std::vector<std::vector<ScreenJob*>> groups;
  std::vector<size_t> slot(jobs.size(), SIZE_MAX);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (slot[group[i]] == SIZE_MAX) {
      slot[group[i]] = groups.size();
      groups.emplace_back();
    }
    groups[slot[group[i]]].push_back(&jobs[i]);
  }
  return groups;
}

}  // namespace

CaptureCompositorCPU::CaptureCompositorCPU(const LogComponentPtr& logger)
    : log_(logger->CreateChild("capcom_cpu")) {}

CompositorFrame CaptureCompositorCPU::Compose(
    const std::shared_ptr<CompositedScreenCaptureStorage>& storage, BitmapBuffer& output,
    BitmapStorageFactory& factory, ComposeStats& stats) {
  ScopedTraceEvent slice(TraceCategory::Compositor, "cpu");
  if (log_->IsEnabled(Logger::Trace)) log_->Log(Logger::Trace, "Starting compositing");
  const TimeVal start = TimeVal::Now();
  stats = {};
  if (!storage) {
    stats.totalTime = Since(start);
    return {output, {}};
  }
  stats.ingestCount = storage->TakeIngestCount();
  // From here on the taken buffers belong to this call.
  const BufferMap buffers = storage->TakeBuffers();
  const auto unchanged = [&] {
    stats.totalTime = Since(start);
    return CompositorFrame{output, {}};
  };
  if (buffers.empty()) return unchanged();
  // Every screen's buffer must report the same desktop extent.
  const auto& first = buffers.begin()->second.buffer;
  if (!first) return unchanged();
  const Size extent = first->GetExtent();
  for (const auto& [id, info] : buffers) {
    if (!info.buffer || info.buffer->GetExtent() != extent) return unchanged();
  }

  const PixelFormat format = storage->GetPixelFormat();
  const colorspace::ColorSpaceInfo& colorSpace = storage->GetColorSpace();
  bool full = false;
  if (MustReallocate(output, extent, format, colorSpace)) {
    if (log_->IsEnabled(Logger::Info))
      log_->Log(Logger::Info, "Frame properties changed - realloc");
    if (!IsComposedFormat(format)) return unchanged();
    auto made = factory.CreateChecked(format, extent, BitmapStorageFactory::Align{128, 128});
    output = BitmapBuffer(made);
    if (!made) {
      log_->Log(Logger::Error, "Could not allocate frame");
      return unchanged();
    }
    output.SetColorSpace(colorSpace);
    made->FillBlack();
    full = true;
  }

  std::vector<ScreenJob> jobs;
  jobs.reserve(buffers.size());
  for (const auto& [id, info] : buffers) jobs.push_back(ScreenJob{&info, {}});
  const auto copyScreen = [this, &output, full](ScreenJob& job) {
    const auto& buffer = *job.info->buffer;
    const auto origin = buffer.GetOrigin();
    const std::optional<BitmapBuffer> frame = buffer.GetFrame();
    if (!frame || frame->IsEmpty()) return;
    // Screen coordinates count from the visible rectangle's corner; the storage's from its own.
    const Rect& visible = frame->GetVisibleRect();
    std::vector<Rect> regions;
    if (!full) {
      regions = job.info->dirtyRects;
      for (Rect& region : regions) {
        region.x += visible.x;
        region.y += visible.y;
      }
    }
    // Only what is converted is read: a storage the CPU cannot read copies just those rows.
    BitmapBuffer readable(full ? frame->GetStorage()->CopyToCPUStorage()
                               : frame->GetStorage()->CopyRegionsToCPUStorage(regions),
                          visible);
    if (readable.IsEmpty()) {
      log_->Log(Logger::Error, "Dropping capture: no CPU accessible storage");
      return;
    }
    readable.SetScale(frame->GetScale());
    readable.SetColorSpace(frame->GetColorSpace());
    if (!IsAcceptedSource(readable.GetPixelFormat(), output.GetPixelFormat())) {
      if (log_->IsEnabled(Logger::Info)) log_->Log(Logger::Info, "Dropping incompatible format");
      return;
    }
    if (!readable.GetStorage()->HasPlaneAccess()) {
      log_->Log(Logger::Error, "Dropping capture: format {} pixels not readable",
                static_cast<int32_t>(readable.GetPixelFormat()));
      return;
    }
    const TimeVal copyStart = TimeVal::Now();
    {
      ScopedTraceEvent copy(TraceCategory::Compositor, "copy");
      const Point offset{origin.first - visible.x, origin.second - visible.y};
      if (full) {
        const Rect whole = visible;
        output.ConvertRegionsTo(readable, std::span<const Rect>(&whole, 1), offset);
      } else {
        output.ConvertRegionsTo(readable, regions, offset);
      }
    }
    job.stats.copied = true;
    job.stats.copyTime = Since(copyStart);
    job.stats.captureTime = buffer.GetCaptureDuration();
    const TimeVal captured = buffer.GetCaptureTime();
    if (!captured.IsZero()) job.stats.captureLatency = Since(captured);
  };
  std::vector<std::vector<ScreenJob*>> groups = GroupByArea(jobs, output.GetPixelFormat());
  const auto copyGroup = [&copyScreen](const std::vector<ScreenJob*>& group) {
    for (ScreenJob* job : group) copyScreen(*job);
  };
  if (groups.size() == 1) {
    copyGroup(groups.front());
  } else {
    // The composing thread converts screens too, so two groups wake one pool worker, not two,
    // and the composing thread never sleeps waiting for workers to start.
    const size_t workers = std::min<size_t>(groups.size(), CPUInfo::GetCoreCount());
    Parallel::ForEach(groups.begin(), groups.end(), workers, copyGroup,
                      ThreadPool::Get(ThreadPriority::AboveNormal));
  }
  for (const ScreenJob& job : jobs) {
    if (!job.stats.copied) continue;
    stats.copyTime = stats.copyTime + job.stats.copyTime;
    stats.captureTime = stats.captureTime + job.stats.captureTime;
    if (!job.stats.captureLatency.IsZero()) stats.captureLatency = job.stats.captureLatency;
  }

  std::vector<Rect> dirty;
  dirty.reserve(32);
  if (full) {
    dirty.push_back(Rect{0, 0, extent.width, extent.height});
  } else {
    // Skipped screens' regions too: whatever their areas hold, the receiver has to match it.
    for (const auto& [id, info] : buffers) {
      const auto origin = info.buffer->GetOrigin();
      for (const Rect& r : info.dirtyRects) {
        dirty.push_back(Rect{r.x + origin.first, r.y + origin.second, r.width, r.height});
      }
    }
  }
  stats.totalTime = Since(start);
  if (log_->IsEnabled(Logger::Trace)) {
    log_->Log(Logger::Trace, "Ending compositing: Total:{}ms", stats.totalTime.ToMilliseconds());
  }
  if (FrameTracer::HasSinks()) {
    FrameTracer::Instance().Trace(FrameTraceStage::CompositorOutput, output, {"cpu"});
  }
  return {output, std::move(dirty)};
}

}  // namespace zarn
