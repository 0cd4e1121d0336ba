/*
 * Turns a capture of one or more screens into a single texture on the encoder's device. Compose
 * takes a snapshot of the capture buffers under the context's lock, then either hands on one
 * screen that fills the frame or copies the screens one by one into a composite, converting pixel
 * formats where they differ. CrossDeviceCopier brings each screen over and tries the cheapest way
 * first: same device, shared handle, system memory. Init has to succeed before the first Compose,
 * since it creates the copier and sets the device and format that the passthrough check compares
 * with.
 */
#include "zarn/protocol/rtc/encoder/HwEncoderCompositor.h"

#include <algorithm>

#include "zarn/graphics/FrameTracer.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

// Width, Height and Format stay zero here; the pooled factories receive format and size with each
// CreateChecked call.
dx::D3D11_TEXTURE2D_DESC Template(dx::D3D11_USAGE usage, dx::UINT bind, dx::UINT cpu) {
  dx::D3D11_TEXTURE2D_DESC desc{};
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.SampleDesc = {1, 0};
  desc.Usage = usage;
  desc.BindFlags = bind;
  desc.CPUAccessFlags = cpu;
  desc.MiscFlags = 0;
  return desc;
}

// Both limits are inclusive: 32768 x 8192 is exactly kMaxPixels and passes, 32768 x 8193 does not.
// A side of zero passes too and is left to the factory.
bool CopyableSize(Size size) {
  return size.width >= 0 && size.height >= 0 && size.width <= CrossDeviceCopier::kMaxSide &&
         size.height <= CrossDeviceCopier::kMaxSide &&
         static_cast<int64_t>(size.width) * size.height <= CrossDeviceCopier::kMaxPixels;
}

TimeVal Elapsed(const TimeVal& since) { return TimeVal::Until(TimeVal::Now(), since); }

// The "xcopy" slice, ended on every way out.
class XcopySlice {
 public:
  // The category state is read once and kept, so the destructor ends a slice exactly when one was
  // begun, even if tracing is switched on or off in between.
  XcopySlice() : on_(IsTraceCategoryEnabled(TraceCategory::Dx)) {
    if (on_) TraceBegin(TraceCategory::Dx, "xcopy");
  }
  ~XcopySlice() {
    if (on_) TraceEnd(TraceCategory::Dx);
  }
  // A copy would end the same slice a second time.
  XcopySlice(const XcopySlice&) = delete;
  XcopySlice& operator=(const XcopySlice&) = delete;

 private:
  bool on_;
};

}  // namespace

// `log` is moved only into log_, which is declared after both factories and so initialised last.
// Declaring log_ before them would hand them an emptied pointer.
CrossDeviceCopier::CrossDeviceCopier(LogComponentPtr log, dx::ID3D11Device* device)
    : stagingFactory_(log), uavFactory_(log), log_(std::move(log)) {
  if (device)
    device->QueryInterface(dx::ID3D11Device1::kIid,
                           reinterpret_cast<void**>(device1_.GetAddressOf()));
  stagingFactory_.Inner().SetDevice(device);
  // The CPU fills this texture by mapping it. D3D11 does not allow unordered access on dynamic
  // textures, hence the second, default-usage factory below.
  stagingFactory_.Inner().textureDescription =
      Template(dx::D3D11_USAGE_DYNAMIC, dx::D3D11_BIND_SHADER_RESOURCE, dx::D3D11_CPU_ACCESS_WRITE);
  uavFactory_.Inner().SetDevice(device);
  uavFactory_.Inner().textureDescription = Template(
      dx::D3D11_USAGE_DEFAULT, dx::D3D11_BIND_UNORDERED_ACCESS | dx::D3D11_BIND_SHADER_RESOURCE, 0);
}

std::shared_ptr<DXBitmapStorage> CrossDeviceCopier::CopyAcrossDevices(
    const std::shared_ptr<BitmapStorageInterface>& storage) {
  auto dxStorage = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(storage));
  // The caller gets the source texture itself here, not a copy, so writing to the result would
  // change the capture.
  if (dxStorage && dxStorage->Device() == static_cast<dx::ID3D11Device*>(device1_.Get()))
    return dxStorage;
  if (dxStorage) {
    if (auto opened = DXBitmapStorage::OpenOnDevice(dxStorage, device1_.Get())) {
      TraceInstant(TraceCategory::Dx, "open-shared");
      return opened;
    }
  }
  // The slice starts only now, so that textures passed on or opened through a shared handle do not
  // show up as copies in the trace.
  XcopySlice slice;
  if (!storage) return nullptr;
  const Size size = storage->GetSize();
  const PixelFormat format = storage->GetPixelFormat();
  std::shared_ptr<BitmapStorageInterface> staging;
  // A refused size leaves `staging` empty and ends in the same error as a failed creation.
  if (CopyableSize(size)) staging = stagingFactory_.CreateChecked(format, size);
  auto dynamic = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(staging));
  if (!dynamic) {
    log_->Log(Logger::Error, "Failed to create dynamic texture for marshaling");
    return nullptr;
  }
  if (!dynamic->MapForCopy()) {
    log_->Log(Logger::Error, "Failed to map copy storage for write");
    return nullptr;
  }
  // The destination is already mapped at this point, so a missing source has to unmap it before
  // returning.
  auto source = storage->CopyToCPUStorage();
  if (!source) {
    dynamic->UnmapTextures();
    log_->Log(Logger::Error, "Failed to get cpu accessible source");
    return nullptr;
  }
  BitmapBuffer(staging).ConvertTo(BitmapBuffer(source));
  // Both mappings end before the GPU copy below, because D3D11 does not let the GPU use a resource
  // that is still mapped.
  source->Unmap();
  dynamic->UnmapTextures();
  // The pooled wrappers go back to their pools when the last holder of the texture lets go.
  if (!copyToUav) return std::shared_ptr<DXBitmapStorage>(staging, dynamic.get());
  std::shared_ptr<BitmapStorageInterface> uav;
  if (CopyableSize(size)) uav = uavFactory_.CreateChecked(format, size);
  auto target =
      std::static_pointer_cast<DXBitmapStorage>(BitmapStorageInterface::GetDXBitmapStorage(uav));
  if (!target) {
    log_->Log(Logger::Error, "Could not create UAV texture");
    return nullptr;
  }
  if (!target->CopyFrom(*dynamic)) {
    log_->Log(Logger::Error, "Could not copy resources from dynamic texture");
    return nullptr;
  }
  // The returned pointer shares ownership with `uav` but points at the DX storage. `staging` is
  // released on return and can serve the next copy.
  return std::shared_ptr<DXBitmapStorage>(uav, target.get());
}

HwEncoderCompositor::HwEncoderCompositor(const LogComponentPtr& parent)
    : D3D11PixelConverter(parent), log_(parent->CreateChild("capcomdx")) {}

HwEncoderCompositor::~HwEncoderCompositor() = default;

bool HwEncoderCompositor::Init(dx::ID3D11Device* device,
                               std::shared_ptr<BitmapStorageFactory> factory) {
  if (device != device_.Get()) device_ = device;
  compositeFactory_ = std::move(factory);
  outputFormat_ = PixelFormat::RGBA;
  if (!D3D11PixelConverter::Init(device)) {
    log_->Log(Logger::Error, "Could not init pixel converted");
    return false;
  }
  // The copier is bound to one device, so each successful Init makes a new one, whose pools start
  // empty. Until then AcquireScreenTexture returns null.
  copier_ = std::make_unique<CrossDeviceCopier>(log_, device);
  copier_->copyToUav = true;
  return true;
}

std::shared_ptr<DXBitmapStorage> HwEncoderCompositor::AcquireScreenTexture(
    const ScreenCapture::ScreenCaptureBuffer& buffer) {
  const std::optional<BitmapBuffer> frame = buffer.GetFrame();
  if (!frame || !frame->GetStorage() || !copier_) return nullptr;
  return copier_->CopyAcrossDevices(frame->GetStorage());
}

// The outputs are reset first, so a return before the end reports no frame, except for the
// passthrough branch, which fills them itself.
void HwEncoderCompositor::Compose(std::optional<ComposedFrame>& out,
                                  const std::shared_ptr<CompositedScreenCaptureStorage>& storage,
                                  CaptureTimingRecord& stats, bool& passthrough) {
  const TimeVal start = TimeVal::Now();
  out.reset();
  stats = CaptureTimingRecord{};
  passthrough = false;
  if (!storage) return;
  stats.ingested = storage->TakeIngestCount();

  // Each dirty region is handed out once; the buffers stay for the next frame.
  std::map<std::string, CaptureCompositor::CaptureBufferInfo> entries;
  {
    const auto& context = storage->GetContext();
    std::lock_guard lock(context->mutex);
    // The copy has to come before the loop that clears the rectangles, or the frame would report
    // no changes. Working on the copy also lets the GPU work run without holding the lock.
    entries = context->buffers;
    for (auto& [id, entry] : context->buffers) entry.dirtyRects.clear();
  }
  if (entries.empty()) {
    log_->Log(Logger::Trace, "No capture buffers");
    return;
  }
  const std::optional<Size> extent = storage->GetFirstScreenExtent();
  if (!extent) return;
  // Screens that disagree on the extent give no frame at all rather than a partial one.
  for (const auto& [id, entry] : entries)
    if (!entry.buffer || entry.buffer->GetExtent() != *extent) return;

  std::shared_ptr<DXBitmapStorage> firstTexture;
  if (entries.size() == 1) {
    const auto& entry = entries.begin()->second;
    const auto origin = entry.buffer->GetOrigin();
    // At the origin and as large as the extent, this screen alone is the whole picture, so its
    // rectangles need no shift either.
    if (origin.first == 0 && origin.second == 0 && entry.buffer->GetSize() == *extent) {
      firstTexture = AcquireScreenTexture(*entry.buffer);
      if (firstTexture && firstTexture->GetPixelFormat() == outputFormat_ &&
          firstTexture->Device() == device_.Get()) {
        log_->Log(Logger::Trace, "Passthrough mode - same device");
        out = ComposedFrame{BitmapBuffer(firstTexture), entry.dirtyRects};
        stats.durations[0] = Elapsed(start);
        passthrough = true;
        if (!entry.dirtyRects.empty()) stats.durations[3] = Elapsed(entry.buffer->GetCaptureTime());
        return;
      }
    }
  }

  if (!compositeFactory_) return;
  auto composite = compositeFactory_->CreateChecked(outputFormat_, *extent);
  if (!composite) {
    log_->Log(Logger::Error, "Could not allocate com texture");
    return;
  }
  auto target = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(composite));
  if (!target) {
    log_->Log(Logger::Error, "Could not get composite texture");
    return;
  }
  std::optional<TimeVal> captureTime;
  bool first = true;
  // The map orders its string ids as text, so "10" is copied before "2", and where screens overlap
  // the later copy wins.
  for (const auto& [id, entry] : entries) {
    // A texture acquired for the passthrough check but rejected there is used again, which saves a
    // second trip across devices.
    std::shared_ptr<DXBitmapStorage> texture =
        first && firstTexture ? firstTexture : AcquireScreenTexture(*entry.buffer);
    first = false;
    if (!texture) return;
    if (!entry.dirtyRects.empty()) {
      const TimeVal time = entry.buffer->GetCaptureTime();
      // The earliest capture time among the changed screens is kept, so durations[3] covers the
      // longest wait. Unchanged screens do not count.
      if (!captureTime || time < *captureTime) captureTime = time;
    }
    std::shared_ptr<BitmapStorageInterface> converted;  // keeps a converted texture alive
    // A D3D11 region copy does not convert between formats, so this has to happen before
    // CopyRegionFrom.
    if (texture->GetPixelFormat() != target->GetPixelFormat()) {
      auto result =
          ConvertToNewStorage(BitmapBuffer(texture), target->GetPixelFormat(), OutputFactory());
      auto dxResult = result ? std::static_pointer_cast<DXBitmapStorage>(
                                   BitmapStorageInterface::GetDXBitmapStorage(result->GetStorage()))
                             : nullptr;
      if (!dxResult) {
        log_->Log(Logger::Error, "Pixelformat conversion failed");
        return;
      }
      converted = result->GetStorage();
      texture = dxResult;
    }
    const auto origin = entry.buffer->GetOrigin();
    // A copy that would leave the composite is refused there; the others still go in.
    target->CopyRegionFrom(*texture, origin.first, origin.second);
  }

  ComposedFrame frame{BitmapBuffer(composite), {}};
  for (const auto& [id, entry] : entries) {
    const auto origin = entry.buffer->GetOrigin();
    // Rectangles move from screen to composition coordinates: {10, 10, 100, 100} on a screen at x
    // = 1920 becomes {1930, 10, 100, 100}. They are neither merged nor clipped.
    for (const Rect& r : entry.dirtyRects)
      frame.dirtyRects.push_back({r.x + origin.first, r.y + origin.second, r.width, r.height});
  }
  stats.durations[0] = Elapsed(start);
  if (captureTime) stats.durations[3] = Elapsed(*captureTime);
  if (FrameTracer::HasSinks())
    FrameTracer::Instance().Trace(FrameTraceStage::CompositorOutput, frame.frame, {"dx"});
  // The frame is moved out last, after the tracer has read it.
  out = std::move(frame);
}

}  // namespace zarn
