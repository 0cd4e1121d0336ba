/*
 * Captures Windows screens through DXGI desktop duplication and hands the images out as pooled
 * textures turned to the desktop's orientation. Start chooses the screens and gives each a worker
 * with its own thread. The worker sets up a context, then loops: acquire an image, convert it into
 * a shared texture, emit the buffer, release the image. A worker that ends unasked signals its
 * failure, which is posted to the runner, where a poller calls Start again. Workers call back into
 * the capturer through a raw pointer, so Stop has to end them before the capturer's members are
 * destroyed.
 */
#include "zarn/protocol/rtc/screencapture/win/DesktopDupeCapturer.h"

#include <algorithm>
#include <mutex>

#include "dx/D3D11.h"
#include "win32/Com.h"
#include "win32/Desktops.h"
#include "win32/Display.h"
#include "win32/DisplayConfig.h"
#include "win32/Errors.h"
#include "win32/Gdi.h"
#include "win32/SystemInfo.h"
#include "win32/Time.h"
#include "zarn/base/ThreadPriority.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/D3D11PixelConverter.h"
#include "zarn/graphics/dx/D3D11RenderTargetConverter.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/screencapture/PackedCaptureLayout.h"
#include "zarn/protocol/rtc/screencapture/win/CaptureUnion.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {
namespace {

// Bounds how late a worker on an idle desktop notices quit_. It is also the step in which waitedMs
// grows, so kFirstImageReportMs should be a multiple of it: with 1500 here, the first total
// divisible by 5000 would be 15000.
constexpr win32::UINT kAcquireTimeoutMs = 1000;
// How often a worker still waiting for its first image says so.
constexpr uint32_t kFirstImageReportMs = 5000;
constexpr win32::UINT kRedrawAll = 0x85;  // RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN
// The full set for output textures, 0x8 + 0x20 + 0x80. InitDuplication probes whether the GPU
// accepts it on a shared texture and otherwise drops the unordered-access bit, which leaves the
// fallback set below.
constexpr dx::UINT kOutputBindFlags = dx::D3D11_BIND_SHADER_RESOURCE |
                                      dx::D3D11_BIND_RENDER_TARGET |
                                      dx::D3D11_BIND_UNORDERED_ACCESS;  // 0xA8
constexpr dx::UINT kFallbackBindFlags =
    dx::D3D11_BIND_SHADER_RESOURCE | dx::D3D11_BIND_RENDER_TARGET;  // 0x28

// Shared by the output factories of every worker, for the life of the process.
LogComponentPtr DxWorkLog() {
  // A function-local static is initialised once even when several worker threads build their
  // contexts at the same moment.
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("dxwork", {});
  return log;
}

// Identity and unspecified both fall to the default and give 0, so the converters get one of 0,
// 90, 180 or 270.
int32_t RotationDegrees(dx::DXGI_MODE_ROTATION rotation) {
  switch (rotation) {
    case dx::DXGI_MODE_ROTATION_ROTATE90:
      return 90;
    case dx::DXGI_MODE_ROTATION_ROTATE180:
      return 180;
    case dx::DXGI_MODE_ROTATION_ROTATE270:
      return 270;
    default:
      return 0;
  }
}

bool IsQuarterTurn(dx::DXGI_MODE_ROTATION rotation) {
  return rotation == dx::DXGI_MODE_ROTATION_ROTATE90 ||
         rotation == dx::DXGI_MODE_ROTATION_ROTATE270;
}

// Ends a trace slice on every way out of a scope.
class TraceSliceScope {
 public:
  TraceSliceScope(TraceCategory category, const char* name) : category_(category) {
    // The state is sampled once and kept, so a category switched on or off inside the scope cannot
    // produce an end without a begin, or a begin without an end.
    active_ = IsTraceCategoryEnabled(category);
    if (active_) TraceBegin(category, name);
  }
  ~TraceSliceScope() {
    if (active_) TraceEnd(category_);
  }
  TraceSliceScope(const TraceSliceScope&) = delete;
  TraceSliceScope& operator=(const TraceSliceScope&) = delete;

 private:
  TraceCategory category_;
  bool active_;
};

}  // namespace

// ---- Availability and the SDR white level ----------------------------------------------------

bool IsDesktopDuplicationAvailable() {
  static std::once_flag once;
  // Has to come before DirectXEntryPointsResolved is asked below; call_once makes concurrent first
  // callers wait until the set-up has finished.
  std::call_once(once, [] { InitDirectX(); });
  win32::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = 6;
  version.dwMinorVersion = 2;
  version.wServicePackMajor = 0;
  win32::ULONGLONG mask = 0;
  // The three conditions are compared in sequence, major version first, and a later one counts
  // only on a tie. So 10.0 passes although its minor 0 is below 2, while 6.1 fails on the minor
  // version.
  mask = win32::VerSetConditionMask(mask, win32::VER_MAJORVERSION, win32::VER_GREATER_EQUAL);
  mask = win32::VerSetConditionMask(mask, win32::VER_MINORVERSION, win32::VER_GREATER_EQUAL);
  mask = win32::VerSetConditionMask(mask, win32::VER_SERVICEPACKMAJOR, win32::VER_GREATER_EQUAL);
  const bool windows8 =
      win32::VerifyVersionInfoW(
          &version, win32::VER_MAJORVERSION | win32::VER_MINORVERSION | win32::VER_SERVICEPACKMAJOR,
          mask) != win32::FALSE;
  return windows8 && DirectXEntryPointsResolved();
}

// Goes from the monitor handle to its GDI device name, finds the active display path whose source
// has that name, and asks that path's target for the level. Each failure on the way ends in 1.0,
// that is 80 nits.
float GetSdrWhiteLevelForMonitor(win32::HMONITOR monitor) {
  win32::MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!win32::GetMonitorInfoW(monitor, &info)) return 1.0f;
  const std::u16string device(info.szDevice);
  win32::UINT pathCount = 0, modeCount = 0;
  if (win32::GetDisplayConfigBufferSizes(win32::QDC_ONLY_ACTIVE_PATHS, &pathCount, &modeCount) != 0)
    return 1.0f;
  std::vector<win32::DISPLAYCONFIG_PATH_INFO> paths(pathCount);
  std::vector<win32::DISPLAYCONFIG_MODE_INFO> modes(modeCount);
  if (win32::QueryDisplayConfig(win32::QDC_ONLY_ACTIVE_PATHS, &pathCount, paths.data(), &modeCount,
                                modes.data(), nullptr) != 0)
    return 1.0f;
  // The query writes back how many paths it really filled, which may be fewer than the buffer size
  // announced; the rest would be zeroed entries.
  paths.resize(pathCount);
  for (const auto& path : paths) {
    win32::DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = win32::DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    if (win32::DisplayConfigGetDeviceInfo(&source.header) != 0 ||
        std::u16string(source.viewGdiDeviceName) != device)
      continue;
    // The source was needed for the name, but the white level belongs to the target, hence the
    // other adapter and id. The unit is a thousandth of 80 nits: 2500 gives 2.5, or 200 nits. If
    // this query fails the loop goes on, as cloned displays can share one source.
    win32::DISPLAYCONFIG_SDR_WHITE_LEVEL white{};
    white.header.type = win32::DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL;
    white.header.size = sizeof white;
    white.header.adapterId = path.targetInfo.adapterId;
    white.header.id = path.targetInfo.id;
    if (win32::DisplayConfigGetDeviceInfo(&white.header) == 0)
      return static_cast<float>(white.SDRWhiteLevel) / 1000.0f;
  }
  return 1.0f;
}

// ---- The per-run context -----------------------------------------------------------------------

struct DesktopDupeCapturer::WorkerContext {
  WorkerContext() : outputFactory(DxWorkLog()) {
    // The template for the textures the pool creates. The shared flag is what lets Process open a
    // texture made on the output device on the duplication device as well. InitDuplication may
    // still narrow BindFlags, which works because no texture is created before the capture loop.
    auto& desc = outputFactory.Inner().textureDescription;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc = {1, 0};
    desc.Usage = dx::D3D11_USAGE_DEFAULT;
    desc.BindFlags = kOutputBindFlags;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = dx::D3D11_RESOURCE_MISC_SHARED;
  }
  // Subscribers are cut off first, then the converters go while the devices they were initialised
  // with are still held; the devices, declared first, are released last.
  ~WorkerContext() {
    frame.disconnect_all();
    rtConverter.reset();
    pixelConverter.reset();
  }

  // Runs the duplication and both converters. It must belong to the adapter that drives the
  // monitor, or the output cannot be duplicated with it.
  dx::ComPtr<dx::ID3D11Device> duplicationDevice;
  // Owns the pooled output textures. It comes from a second adapter manager, so the textures
  // handed out are not tied to the device that duplicates.
  dx::ComPtr<dx::ID3D11Device> outputDevice;
  dx::ComPtr<dx::ID3D11DeviceContext> context;
  dx::ComPtr<dx::IDXGIOutputDuplication> duplication;
  // The id put on the buffers, looked up from the monitor handle. It stays empty when no
  // enumerated monitor has that handle; the worker's own screenId_ serves the logs and the failure
  // records.
  std::string screenId;
  Size extent{};
  Rect rect{};
  PooledStorageFactory<DXBitmapFactory> outputFactory;
  std::unique_ptr<D3D11PixelConverter> pixelConverter;
  std::unique_ptr<D3D11RenderTargetConverter> rtConverter;
  signals::signal<void(std::shared_ptr<ScreenCaptureBuffer>)> frame;
};

// ---- The capture buffer ------------------------------------------------------------------------

DesktopDupeCaptureBuffer::DesktopDupeCaptureBuffer(LogComponentPtr log, LogComponentPtr perfLog)
    : log_(std::move(log)), perfLog_(std::move(perfLog)) {}

// Turns the changed rectangles from the unrotated surface into desktop coordinates, as x, y, width
// and height. On failure it returns an empty list and Process carries on, so an empty list does
// not prove that nothing changed.
std::vector<Rect> DesktopDupeCaptureBuffer::ReadDirtyRects(
    dx::IDXGIOutputDuplication* duplication, const dx::DXGI_OUTDUPL_DESC& duplicationDesc,
    const dx::DXGI_OUTDUPL_FRAME_INFO& frameInfo) {
  // This size covers the move and dirty rectangles together, so it is an upper bound for the dirty
  // ones; the call reports in used how many bytes it really wrote.
  const dx::UINT bytes = frameInfo.TotalMetadataBufferSize;
  std::vector<Rect> rects;
  rects.reserve(bytes / sizeof(win32::RECT));
  std::vector<win32::RECT> raw(bytes / sizeof(win32::RECT));
  dx::UINT used = 0;
  const dx::HRESULT hr = duplication->GetFrameDirtyRects(bytes, raw.data(), &used);
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "GetFrameDirtyRects failed: 0x{:x}", static_cast<uint32_t>(hr));
    return {};
  }
  // The mode's size is used as that of the desktop as shown, so for a quarter turn w is the
  // surface's height.
  const int32_t w = static_cast<int32_t>(duplicationDesc.ModeDesc.Width);
  const int32_t h = static_cast<int32_t>(duplicationDesc.ModeDesc.Height);
  const size_t count = std::min<size_t>(used / sizeof(win32::RECT), raw.size());
  for (size_t i = 0; i < count; ++i) {
    const auto& r = raw[i];
    switch (duplicationDesc.Rotation) {
      case dx::DXGI_MODE_ROTATION_ROTATE90:
        // With w = 1080, a raw rectangle of left 100, top 0, right 300, bottom 50 becomes x = 1080
        // - 50 = 1030, y = 100, 50 wide and 200 high.
        rects.push_back({w - r.bottom, r.left, r.bottom - r.top, r.right - r.left});
        break;
      case dx::DXGI_MODE_ROTATION_ROTATE180:
        rects.push_back({w - r.right, h - r.bottom, r.right - r.left, r.bottom - r.top});
        break;
      case dx::DXGI_MODE_ROTATION_ROTATE270:
        // The opposite turn: with h = 1920 the same raw rectangle becomes x = 0, y = 1920 - 300 =
        // 1620, again 50 wide and 200 high.
        rects.push_back({r.top, h - r.right, r.bottom - r.top, r.right - r.left});
        break;
      default:
        rects.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
        break;
    }
  }
  return rects;
}

// Must run while the image is still acquired, because both the desktop texture and the dirty
// rectangles are valid only until ReleaseFrame. After a false return the buffer may be partly
// filled, so the caller has to discard it.
bool DesktopDupeCaptureBuffer::Process(dx::ID3D11Texture2D* desktop, D3D11PixelConverter* converter,
                                       D3D11RenderTargetConverter* rtConverter,
                                       PooledStorageFactory<DXBitmapFactory>& outputFactory,
                                       const dx::DXGI_OUTDUPL_DESC& duplicationDesc,
                                       const dx::DXGI_OUTDUPL_FRAME_INFO& frameInfo,
                                       dx::IDXGIOutputDuplication* duplication, TimeVal captureTime,
                                       Size extent, Rect rect, const std::string& screenId) {
  TraceSliceScope slice(TraceCategory::ScreenCapture, "process");
  screenId_ = screenId;
  extent_ = extent;
  originX_ = rect.x;
  originY_ = rect.y;
  captureTime_ = captureTime;

  dx::D3D11_TEXTURE2D_DESC desc{};
  desktop->GetDesc(&desc);
  // Held in 64 bits so that the area check below cannot overflow.
  int64_t width = desc.Width, height = desc.Height;
  // The acquired texture is not rotated, so for 90 and 270 degrees its sides change places: a
  // 1920x1080 surface of a portrait screen gives a 1080x1920 buffer.
  if (IsQuarterTurn(duplicationDesc.Rotation)) std::swap(width, height);
  size_ = {static_cast<int32_t>(width), static_cast<int32_t>(height)};
  dirtyRects_ = ReadDirtyRects(duplication, duplicationDesc, frameInfo);

  std::shared_ptr<BitmapStorageInterface> storage;
  // Both limits apply: 32768x8192 is exactly 268435456 pixels and passes, while 32768x8193 is
  // refused although each side is in range. A refused size leaves storage null and ends in the
  // same error as a failed creation.
  if (width >= 0 && width <= 32768 && height >= 0 && height <= 32768 && width * height <= 268435456)
    storage = outputFactory.Create(PixelFormat::RGBA, size_, {0, 0});
  if (!storage) {
    log_->Log(Logger::Error, "Did not get post processing texture");
    return false;
  }

  dx::ComPtr<dx::ID3D11Device> device;
  // The pooled texture lives on the output device, while the conversion runs on the device that
  // owns the desktop image. The texture is therefore opened a second time there; opened and
  // storage are two views of the same memory.
  desktop->GetDevice(device.ReleaseAndGetAddressOf());
  dx::ComPtr<dx::ID3D11Device1> device1;
  std::shared_ptr<DXBitmapStorage> opened;
  if (device && dx::SUCCEEDED(device.As(&device1))) {
    const auto texture = std::static_pointer_cast<DXBitmapStorage>(
        BitmapStorageInterface::GetDXBitmapStorage(storage));
    if (texture) opened = DXBitmapStorage::OpenOnDevice(texture, device1.Get());
  }
  if (!opened) {
    log_->Log(Logger::Error, "Could not open post processing texture");
    return false;
  }
  // The buffer keeps the output device's view, while the pixels are written through opened.
  frame_ = BitmapBuffer(storage);

  const int32_t rotation = RotationDegrees(duplicationDesc.Rotation);
  // A render-target converter exists only if the probe in InitDuplication failed, and it then
  // takes precedence over the pixel converter. Half-float images are dropped on this path, not
  // passed on without tone mapping.
  if (rtConverter) {
    if (desc.Format == dx::DXGI_FORMAT_R16G16B16A16_FLOAT) {
      log_->Log(Logger::Error, "HDR frame on RT-fallback GPU — dropping frame");
      return false;
    }
    const auto textures = opened->GetTextures();
    if (textures.empty() || !rtConverter->Rotate(desktop, textures[0].Get(), rotation)) {
      log_->Log(Logger::Error, "Pixel rotate (RT fallback) failed");
      return false;
    }
    // The shared texture has no keyed mutex to order work between devices, so the GPU must be done
    // before the buffer is emitted and before the caller releases the desktop image it reads from.
    rtConverter->WaitForCompletion();
    return true;
  }
  const auto source = DXBitmapStorage::FromTexture(desktop);
  if (!source || !converter ||
      !converter->Convert(BitmapBuffer(source), BitmapBuffer(opened), rotation)) {
    log_->Log(Logger::Error, "Pixel convert failed");
    return false;
  }
  // Waits for the same reason as the fallback path: readers use another device, and the source
  // goes back to the system right after this call.
  converter->WaitForCompletion();
  return true;
}

// ---- The worker ------------------------------------------------------------------------------

class DesktopDupeCapturer::DuplicationWorker {
 public:
  DuplicationWorker(DesktopDupeCapturer* owner, std::string screenId, Rect rect, Size extent)
      : log_(owner->log_),
        perfLog_(owner->perfLog_),
        owner_(owner),
        screenId_(std::move(screenId)),
        rect_(rect),
        extent_(extent) {
    // Raises the system timer resolution to 1 ms; each call needs the matching timeEndPeriod,
    // which the destructor makes.
    win32::timeBeginPeriod(1);
  }
  virtual ~DuplicationWorker() {
    failed.disconnect_all();
    frame.disconnect_all();
    connections_.DisconnectAll(false);
    thread_.reset();
    win32::timeEndPeriod(1);
  }

  void Start(win32::HMONITOR monitor) {
    if (!thread_)
      thread_ =
          ThreadRunnerStdThread::Create("com.tevlo.deskdupeworker", ThreadPriority::AboveNormal);
    // The whole capture loop runs as this one task, so the thread takes no other work until
    // StartInternal returns. COM is initialised here because that applies per thread.
    thread_->RunAsync([this, monitor] {
      win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED);
      StartInternal(monitor);
    });
  }
  // Only sets a flag that the loop reads between two acquires. With a still desktop it can take up
  // to 1000 ms to be seen.
  void SetQuit() { quit_.store(true); }
  void Join() {
    if (thread_) thread_->Quit();
  }

  signals::signal<void()> failed;
  signals::signal<void(std::shared_ptr<ScreenCaptureBuffer>)> frame;

 private:
  void StartInternal(win32::HMONITOR monitor);
  // `failureLevel`: of the lines that report a failure (lowered for a repeated failure).
  bool InitDuplication(win32::HMONITOR monitor, WorkerContext& context, int32_t failureLevel);

  LogComponentPtr log_;
  LogComponentPtr perfLog_;
  std::unique_ptr<ThreadRunnerStdThread> thread_;
  std::atomic<bool> quit_{false};
  // Not owned. The worker thread calls SetUpFailing and NoteSetUp through it, so the capturer must
  // outlive the thread.
  DesktopDupeCapturer* owner_;
  std::string screenId_;
  Rect rect_;
  Size extent_;
  SignalConnections connections_;
};

// Fills the context in dependent steps: join the input desktop, get the devices, choose the
// texture flags, find the output, duplicate it, set up the converters. On false the context is
// partly filled and is to be thrown away.
bool DesktopDupeCapturer::DuplicationWorker::InitDuplication(win32::HMONITOR monitor,
                                                             WorkerContext& context,
                                                             int32_t failureLevel) {
  DxgiAdapterManager duplicationManager(log_);
  DxgiAdapterManager outputManager(log_);
  duplicationManager.SetFailureLevel(failureLevel);
  outputManager.SetFailureLevel(failureLevel);

  // Duplication needs a thread attached to the desktop that currently receives input. That desktop
  // changes, for example, for the logon screen; since each restart runs this on a new worker
  // thread, the new desktop is joined then.
  const win32::HDESK desktop = win32::OpenInputDesktop(0, win32::FALSE, win32::GENERIC_ALL);
  if (!desktop) {
    log_->Log(failureLevel, "OpenInputDesktop failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  // The result is kept so that the error code is logged before CloseDesktop can overwrite it.
  const bool joined = win32::SetThreadDesktop(desktop) != win32::FALSE;
  if (!joined) log_->Log(failureLevel, "SetThreadDesktop failed: 0x{:x}", win32::GetLastError());
  win32::CloseDesktop(desktop);
  if (!joined) return false;

  auto first = duplicationManager.GetAdapterDeviceForMonitor(monitor);
  auto second = outputManager.GetAdapterDeviceForMonitor(monitor);
  if (!first || !second) {
    log_->Log(failureLevel, "Could not create dx devce");
    return false;
  }
  context.duplicationDevice = first->device.Get();
  context.context = first->context;
  context.outputDevice = second->device.Get();
  context.outputFactory.Inner().SetDevice(context.outputDevice.Get());

  bool rtFallback = false;
  {
    // A small texture with the very flags the pool would use tells in advance whether the GPU
    // supports them. A refusal is not an error: the pool gets the reduced flags, and the
    // render-target converter is created further down.
    const dx::D3D11_TEXTURE2D_DESC probe{64,
                                         64,
                                         1,
                                         1,
                                         dx::DXGI_FORMAT_B8G8R8A8_UNORM,
                                         {1, 0},
                                         dx::D3D11_USAGE_DEFAULT,
                                         kOutputBindFlags,
                                         0,
                                         dx::D3D11_RESOURCE_MISC_SHARED};
    dx::ComPtr<dx::ID3D11Texture2D> texture;
    if (dx::FAILED(context.outputDevice->CreateTexture2D(&probe, nullptr,
                                                         texture.ReleaseAndGetAddressOf()))) {
      log_->Log(Logger::Info,
                "GPU does not support UAV+SHARED textures, using render-target fallback for "
                "rotation");
      rtFallback = true;
      context.outputFactory.Inner().textureDescription.BindFlags = kFallbackBindFlags;
    }
  }

  // The adapter is taken from the device itself, so the outputs searched below are those this
  // device is able to duplicate.
  dx::ComPtr<dx::IDXGIDevice> dxgiDevice;
  dx::HRESULT hr = context.duplicationDevice.As(&dxgiDevice);
  if (dx::FAILED(hr)) {
    log_->Log(failureLevel, "Could not get dxgdevice: 0x{:x}", static_cast<uint32_t>(hr));
    return false;
  }
  dx::ComPtr<dx::IDXGIAdapter> adapter;
  hr = dxgiDevice->GetAdapter(adapter.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(failureLevel, "Could not get dxadapter: 0x{:x}", static_cast<uint32_t>(hr));
    return false;
  }

  dx::ComPtr<dx::IDXGIOutput> output;
  // There is no upper bound in the loop head: EnumOutputs fails once the index passes the last
  // output, and that ends the set-up when no output shows this monitor.
  for (dx::UINT index = 0;; ++index) {
    dx::ComPtr<dx::IDXGIOutput> candidate;
    hr = adapter->EnumOutputs(index, candidate.ReleaseAndGetAddressOf());
    if (dx::FAILED(hr)) {
      log_->Log(failureLevel, "Could not get output for display: 0x{:x}",
                static_cast<uint32_t>(hr));
      return false;
    }
    dx::DXGI_OUTPUT_DESC desc{};
    hr = candidate->GetDesc(&desc);
    if (dx::FAILED(hr)) {
      log_->Log(failureLevel, "Screencapture: Get Desc failed: 0x{:x}", static_cast<uint32_t>(hr));
      return false;
    }
    if (desc.Monitor == monitor) {
      output = candidate;
      break;
    }
  }

  // This interface is absent on older Windows releases, so its absence is logged at debug level
  // and the plainer one below is used instead.
  dx::ComPtr<dx::IDXGIOutput5> output5;
  hr = output.As(&output5);
  if (dx::FAILED(hr))
    log_->Log(Logger::Debug, "Could not get output5 for display: 0x{:08X}",
              static_cast<uint32_t>(hr));
  dx::ComPtr<dx::IDXGIOutput1> output1;
  hr = output.As(&output1);
  if (dx::FAILED(hr))
    log_->Log(failureLevel, "Could not get output1 for display: 0x{:08X}",
              static_cast<uint32_t>(hr));

  if (output5) {
    // Listing the half-float format lets an HDR desktop arrive with its full range, to be
    // tone-mapped later; the plain DuplicateOutput delivers 8-bit BGRA.
    const dx::DXGI_FORMAT formats[] = {dx::DXGI_FORMAT_R16G16B16A16_FLOAT,
                                       dx::DXGI_FORMAT_B8G8R8A8_UNORM};
    hr = output5->DuplicateOutput1(context.duplicationDevice.Get(), 0, 2, formats,
                                   context.duplication.ReleaseAndGetAddressOf());
    if (dx::FAILED(hr))
      log_->Log(failureLevel,
                "Could not create duplicate output for display (output5): 0x{:08X} {}",
                static_cast<uint32_t>(hr),
                DxgiAdapterManager::DescribeDevice(context.duplicationDevice.Get()));
  }
  // Reached with a null duplication both when the newer interface is absent and when its call
  // failed, so either case gets a second try.
  if (!context.duplication) {
    if (!output1) return false;
    hr = output1->DuplicateOutput(context.duplicationDevice.Get(),
                                  context.duplication.ReleaseAndGetAddressOf());
    if (dx::FAILED(hr)) {
      log_->Log(failureLevel,
                "Could not create duplicate output for display (output1): 0x{:08X} {}",
                static_cast<uint32_t>(hr),
                DxgiAdapterManager::DescribeDevice(context.duplicationDevice.Get()));
      return false;
    }
  }

  context.pixelConverter = std::make_unique<D3D11PixelConverter>(log_);
  if (!context.pixelConverter->Init(context.duplicationDevice.Get())) {
    log_->Log(failureLevel, "Could not initialize pixel converter for duplication worker");
    return false;
  }
  // Read once per set-up, so a brightness changed later takes effect when the worker is next
  // restarted. A level of 0 is replaced by 1.0.
  const float level = GetSdrWhiteLevelForMonitor(monitor);
  context.pixelConverter->SetSdrWhiteLevel(level > 0.0f ? level : 1.0f);
  log_->Log(Logger::Info, "SDR white level for monitor: {:.2f} ({:.0f} nits)", level,
            level * 80.0f);

  if (rtFallback) {
    context.rtConverter = std::make_unique<D3D11RenderTargetConverter>(log_);
    if (!context.rtConverter->Init(context.duplicationDevice.Get())) {
      log_->Log(failureLevel, "Could not initialize RT fallback rotation");
      return false;
    }
  }
  return true;
}

void DesktopDupeCapturer::DuplicationWorker::StartInternal(win32::HMONITOR monitor) {
  {
    // Held in the inner scope so that the duplication and the devices are released before failed
    // is emitted below. A process cannot duplicate the same output twice, so a leftover one would
    // make the next set-up fail.
    auto context = std::make_shared<WorkerContext>();
    SetThreadPriority(CurrentThreadId(), ThreadPriority::AboveNormal);
    // The restart cycle repeats a failing set-up every second: only its first failure is an
    // error worth showing.
    const int32_t level = owner_->SetUpFailing(screenId_) ? Logger::Debug : Logger::Error;
    if (!InitDuplication(monitor, *context, level)) {
      log_->Log(level, "Could not initialize dx");
      owner_->NoteSetUp(screenId_, false);
    } else {
      owner_->NoteSetUp(screenId_, true);
      for (const auto& m : DisplayTools::EnumerateMonitors(DisplayTools::GetScreenLogger())) {
        if (m.monitor == monitor) {
          context->screenId = m.id;
          break;
        }
      }
      context->extent = extent_;
      context->rect = rect_;
      connections_.Add(context->frame.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_,
          [this](const std::shared_ptr<ScreenCaptureBuffer>& buffer) { frame(buffer); })));
      // Duplication reports changes, so a still desktop might deliver nothing for a long time.
      // Invalidating all windows makes them repaint and brings a first image.
      win32::RedrawWindow(nullptr, nullptr, nullptr, kRedrawAll);

      // Until the first image arrives, every few seconds of waiting for it are told: a capturer
      // that never delivers is otherwise silent.
      bool delivered = false;
      uint32_t waitedMs = 0;
      // The loop ends in two ways: quit_ was set, or a break after an error. The check after the
      // scope tells them apart and turns the second into a restart.
      while (!quit_.load()) {
        dx::DXGI_OUTDUPL_FRAME_INFO info{};
        dx::ComPtr<dx::IDXGIResource> resource;
        const dx::HRESULT hr = context->duplication->AcquireNextFrame(
            kAcquireTimeoutMs, &info, resource.ReleaseAndGetAddressOf());
        if (hr == dx::DXGI_ERROR_WAIT_TIMEOUT) {
          // The sum grows by 1000 per timeout and only until the first delivery, so lines appear
          // at 5000, 10000 and so on, reported as 5 s and 10 s.
          if (!delivered && (waitedMs += kAcquireTimeoutMs) % kFirstImageReportMs == 0)
            log_->Log(Logger::Info, "No duplicated image of screen {} after {} s: waiting for one",
                      screenId_, waitedMs / 1000);
          continue;
        }
        // Happens, for example, on a mode change or a desktop switch. The duplication object is
        // unusable from then on and has to be created anew, so retrying the acquire would not
        // help.
        if (hr == dx::DXGI_ERROR_ACCESS_LOST) {
          log_->Log(Logger::Error, "Could not acquire next texture - access lost");
          break;
        }
        if (dx::FAILED(hr)) {
          log_->Log(Logger::Error, "Could not acquire next texture: 0x{:x}",
                    static_cast<uint32_t>(hr));
          break;
        }
        if (IsTraceCategoryEnabled(TraceCategory::ScreenCapture))
          TraceInstant(TraceCategory::ScreenCapture, "ddframe");
        dx::DXGI_OUTDUPL_DESC desc{};
        context->duplication->GetDesc(&desc);
        dx::ComPtr<dx::ID3D11Texture2D> texture;
        const dx::HRESULT thr = resource.As(&texture);
        if (dx::FAILED(thr)) {
          log_->Log(Logger::Error, "Could not get acquired texture: 0x{:x}",
                    static_cast<uint32_t>(thr));
          context->duplication->ReleaseFrame();
          break;
        }
        if (log_->IsEnabled(Logger::Debug)) {
          const auto& m = desc.ModeDesc;
          const dx::UINT refresh =
              m.RefreshRate.Denominator ? m.RefreshRate.Numerator / m.RefreshRate.Denominator : 0;
          log_->Log(Logger::Debug, "Acquired Texture DupeDesc:{}, FrameInfo:{}",
                    fmt::format("w:{}, h:{}, rotation:{}, image in system: {}, refresh rate: {}, "
                                "scaling: {}, scaline ordering: {}",
                                m.Width, m.Height, static_cast<uint32_t>(desc.Rotation),
                                desc.DesktopImageInSystemMemory ? "YES" : "NO", refresh, m.Scaling,
                                m.ScanlineOrdering),
                    fmt::format("AccumulatedFrames:{}, RectsCoalesced:{}, "
                                "ProtectedContentMaskedOut:{}",
                                info.AccumulatedFrames, info.RectsCoalesced,
                                info.ProtectedContentMaskedOut));
        }
        // A zero present time means that only the mouse pointer changed and there is no new
        // desktop image. Such a frame is not converted but is still released below.
        if (info.LastPresentTime.QuadPart != 0) {
          auto buffer = std::make_shared<DesktopDupeCaptureBuffer>(log_, perfLog_);
          // Taken before the conversion, so its duration does not shift the image's time.
          const TimeVal captureTime = TimeVal::Now();
          if (buffer->Process(texture.Get(), context->pixelConverter.get(),
                              context->rtConverter.get(), context->outputFactory, desc, info,
                              context->duplication.Get(), captureTime, context->extent,
                              context->rect, context->screenId)) {
            if (!delivered)
              log_->Log(Logger::Debug, "First duplicated image of screen {}", screenId_);
            delivered = true;
            // Subscribers run on this thread before the image is released, so a slow one delays
            // the next acquire. An image that Process rejects is skipped without ending the loop.
            context->frame(buffer);
          }
        }
        // Each acquired frame must be released before the next AcquireNextFrame, which would
        // otherwise fail.
        context->duplication->ReleaseFrame();
      }
    }
  }
  // A quit that arrives while the loop is leaving on an error counts as a quit, so that Stop is
  // not answered with a restart.
  if (quit_.load()) {
    log_->Log(Logger::Debug, "Worker thread exiting due to quit");
  } else {
    log_->Log(Logger::Debug, "Unexpect quit - restarting dxg");
    failed();
  }
}

// ---- The capturer ----------------------------------------------------------------------------

DesktopDupeCapturer::DesktopDupeCapturer(const LogComponentPtr& parent, ThreadRunner* runner)
    : log_(parent->CreateChild("rtc_sc")),
      perfLog_(parent->CreateChild("rtc.sc_perf")),
      runner_(runner),
      connections_(runner, "unknown") {
  // Works as a one-shot: the poller is stopped after the first tick whatever Start returned. The 2
  // s interval hardly matters, as ScheduleRestart sets the initial delay.
  restartPoller_.Configure(runner_, TimeVal::FromSeconds(2), [this] {
    const std::string id = screenId_;
    Start(id, false, pixelFormat_, colorSpace_);
    restartPoller_.Stop();
  });
}

DesktopDupeCapturer::~DesktopDupeCapturer() {
  // Must come first: the set-up mutex and the set of failing screens are declared after workers_
  // and so are destroyed before it, while running workers still use them.
  Stop();
  failed.disconnect_all();
  connections_.DisconnectAll(false);
}

std::vector<ScreenConfig> DesktopDupeCapturer::GetScreens(bool) {
  auto screens = DisplayTools::GetScreenConfigs();
  // Start takes its screens from here, so a changed layout reaches running workers only with the
  // next start or restart.
  if (packedLayout_) ApplyPackedCaptureLayout(screens);
  return screens;
}

bool DesktopDupeCapturer::Start(const std::string& screenId, bool, PixelFormat,
                                const colorspace::ColorSpaceInfo&) {
  if (!IsDesktopDuplicationAvailable()) return false;
  const std::string requested = screenId;  // may be our own stored id
  Stop();
  auto selection = SelectCaptureScreens(requested, GetScreens(false), IsStrictSelection(), *log_);
  if (!selection) {
    // The id is kept although nothing was started, so GetScreenId still reports what was asked
    // for.
    screenId_ = requested;
    return false;
  }
  screenId_ = selection->keptId;
  const std::vector<ScreenConfig> selected = std::move(selection->screens);
  // No screen to capture counts as a successful start, yet IsRunning stays false because there are
  // no workers.
  if (selected.empty()) return true;

  // Worker positions are relative to the union's corner, so they do not go negative. Two 1920-wide
  // screens at x = -1920 and x = 0 get origins 0 and 1920 in an extent 3840 wide.
  const Rect all = UnionOfCaptureRects(selected);
  const int32_t left = all.x, top = all.y;
  const Size extent{all.width, all.height};
  for (const auto& s : selected) {
    auto worker = std::make_unique<DuplicationWorker>(
        this, s.id,
        Rect{static_cast<int32_t>(s.capRect.x - left), static_cast<int32_t>(s.capRect.y - top),
             s.capRect.width, s.capRect.height},
        extent);
    // The restart ends in Stop, which joins the workers, so it has to run on the runner: on the
    // failing worker's own thread it would wait for itself. Frames, by contrast, are passed on
    // directly on the worker thread.
    connections_.Add(worker->failed.connect(
        SignalConnections::AsyncWithLifetimeCheck(connections_, [this] { ScheduleRestart(); })));
    connections_.Add(worker->frame.connect(SignalConnections::SameThreadWithLifetimeCheck(
        connections_,
        [this](const std::shared_ptr<ScreenCaptureBuffer>& buffer) { frame(buffer); })));
    // Started after both signals are connected, as a set-up can fail at once and its signal would
    // be lost.
    worker->Start(DisplayTools::FindMonitorHandle(DisplayTools::GetScreenLogger(), s));
    workers_.push_back(std::move(worker));
  }
  return true;
}

void DesktopDupeCapturer::Stop() {
  // All workers are flagged before the first join, so their waits of up to 1000 ms run out side by
  // side instead of one after another.
  for (auto& worker : workers_) worker->SetQuit();
  for (auto& worker : workers_) worker->Join();
  workers_.clear();
  // Also cancels a pending restart, so a capturer stopped between a failure and its restart stays
  // stopped.
  restartPoller_.Stop();
}

// The record lives in the capturer because workers are replaced on every restart; Stop does not
// clear it, so a repeated failure is still recognised.
bool DesktopDupeCapturer::SetUpFailing(const std::string& screenId) {
  std::lock_guard lock(setUpMutex_);
  return failingSetUps_.count(screenId) != 0;
}

void DesktopDupeCapturer::NoteSetUp(const std::string& screenId, bool succeeded) {
  std::lock_guard lock(setUpMutex_);
  if (succeeded)
    failingSetUps_.erase(screenId);
  else
    failingSetUps_.insert(screenId);
}

void DesktopDupeCapturer::ScheduleRestart() {
  // When several workers fail together, as on a mode change, the first one schedules the restart
  // and the others find the poller running. Each of them still emits failed.
  if (!restartPoller_.IsRunning()) {
    log_->Log(Logger::Debug, "Scheduling DX restart");
    const TimeVal now = TimeVal::Now();
    const uint64_t sinceMs = TimeVal::Until(now, lastRestart_).ToMilliseconds();
    // A reading of 300 ms picks the 1 s delay and one of 5000 ms picks 100 ms, so a lone failure
    // recovers quickly. The time stored below is that of the scheduling, not of the restart
    // itself.
    restartPoller_.StartWithInitialDelay(sinceMs < 2000 ? TimeVal::FromSeconds(1)
                                                        : TimeVal::FromMilliseconds(100));
    lastRestart_ = now;
  }
  failed();
}

}  // namespace zarn
