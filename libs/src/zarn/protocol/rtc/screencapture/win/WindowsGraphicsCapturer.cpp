/*
 * Captures the selected screens with Windows.Graphics.Capture and emits each frame as a buffer
 * that wraps the captured texture. Start sets up a frame pool, a handler and a session for each
 * screen, and starts the sessions only once the setup loop has finished. From then on the system
 * calls FrameHandler::Invoke, which takes a frame from its pool, wraps it and emits it through the
 * owner. Stop reverses this: handlers are cut off first, then sessions and pools are closed. WinRT
 * failures travel as dx::HResultError, which Start turns into a logged false and Invoke into a
 * result code.
 */
#include "zarn/protocol/rtc/screencapture/win/WindowsGraphicsCapturer.h"

#include <algorithm>
#include <map>

#include "win32/Com.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/graphics/dx/DXBitmapStorage.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/screencapture/PackedCaptureLayout.h"
#include "zarn/protocol/rtc/screencapture/win/CaptureUnion.h"

namespace zarn {
namespace {

using dx::wgc::Check;

// A runtime text for the length of one call.
class RuntimeString {
 public:
  // The length is passed explicitly, and a failure throws, so a constructed object has a string
  // that was created successfully.
  explicit RuntimeString(const std::u16string& text) {
    Check(win32::WindowsCreateString(reinterpret_cast<const win32::WCHAR*>(text.c_str()),
                                     static_cast<win32::UINT>(text.size()), &string_));
  }
  ~RuntimeString() { win32::WindowsDeleteString(string_); }
  RuntimeString(const RuntimeString&) = delete;
  RuntimeString& operator=(const RuntimeString&) = delete;
  win32::HSTRING get() const { return string_; }

 private:
  win32::HSTRING string_ = nullptr;
};

using DllGetActivationFactoryFn = dx::HRESULT (*)(win32::HSTRING, win32::IUnknown**);
using CoIncrementMTAUsageFn = dx::HRESULT (*)(win32::CO_MTA_USAGE_COOKIE*);

template <class T>
dx::ComPtr<T> Factory(const char16_t* className) {
  dx::ComPtr<T> out;
  // The factory comes back as a plain IUnknown even though it was asked for T's interface, so As
  // is needed to get a typed pointer.
  Check(WindowsGraphicsCapturer::GetActivationFactory(className, T::kIid).As(&out));
  return out;
}

}  // namespace

// ---- The frame handler -------------------------------------------------------------------

// Registered for one pool's FrameArrived. The system may call it late, on its own thread, even
// after the registration was removed: Revoke, under the same lock the call takes, makes every
// later call do nothing, and returns only once no call is running.
class WindowsGraphicsCapturer::FrameHandler final
    : public win32::ComObject<dx::wgc::IFrameArrivedHandler> {
 public:
  FrameHandler(WindowsGraphicsCapturer* owner,
               dx::ComPtr<dx::wgc::IDirect3D11CaptureFramePool> pool, std::string screenId,
               Rect unionRect, Rect target)
      : owner_(owner),
        pool_(std::move(pool)),
        screenId_(std::move(screenId)),
        union_(unionRect),
        target_(target) {}

  // Runs on a thread of the system. The arguments are ignored, because the handler already knows
  // its pool, its screen and its place in the union. Errors of type HResultError are turned into a
  // return code here, since an exception must not cross a COM call.
  dx::HRESULT Invoke(dx::wgc::IDirect3D11CaptureFramePool*, win32::IUnknown*) override {
    // Held until the frame has been emitted, which is what lets Revoke wait for a running call. It
    // also means that a listener must not call Stop from inside the emission on this thread: Stop
    // would reach Revoke and lock this non-recursive mutex a second time.
    std::lock_guard lock(mutex_);
    if (!owner_) return win32::S_OK;
    try {
      dx::ComPtr<dx::wgc::IDirect3D11CaptureFrame> frame;
      Check(pool_->TryGetNextFrame(frame.ReleaseAndGetAddressOf()));
      // A successful call can still yield no frame. That is logged and reported as success, so the
      // system sees no error.
      if (!frame) {
        owner_->log_->Log(Logger::Error, "Failed to get next frame");
        return win32::S_OK;
      }
      // The extent is the size of the whole union, while the origin is this screen's corner within
      // it. With a 64 x 32 screen and a 32 x 16 screen to its right, the second one's buffers
      // carry extent 96 x 32 and origin (64, 0).
      auto buffer = std::make_shared<WindowsGraphicsCapturerBuffer>(
          std::move(frame), screenId_, Size{union_.width, union_.height}, target_.x, target_.y,
          TimeVal::Now());
      owner_->frame(buffer);
    } catch (const dx::HResultError& e) {
      // The frame is dropped; the system gets the result.
      return e.code();
    }
    return win32::S_OK;
  }

  void Revoke() {
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
    // Drops the pool here, as the system may keep the handler itself alive for longer.
    pool_.Reset();
  }

 private:
  std::mutex mutex_;
  WindowsGraphicsCapturer* owner_;
  dx::ComPtr<dx::wgc::IDirect3D11CaptureFramePool> pool_;
  std::string screenId_;
  Rect union_;
  Rect target_;
};

// ---- The buffer --------------------------------------------------------------------------

WindowsGraphicsCapturerBuffer::WindowsGraphicsCapturerBuffer(
    dx::ComPtr<dx::wgc::IDirect3D11CaptureFrame> frame, std::string screenId, Size extent,
    int32_t originX, int32_t originY, TimeVal captureTime)
    : screenId_(std::move(screenId)),
      extent_(extent),
      originX_(originX),
      originY_(originY),
      captureTime_(captureTime),
      captureFrame_(std::move(frame)) {
  // Everything from here on may throw. captureFrame_ is already set by then, so unwinding releases
  // the frame, and Invoke passes the error code on.
  const auto texture = WindowsGraphicsCapturer::GetFrameTexture(captureFrame_.Get());
  auto storage = DXBitmapStorage::FromTexture(texture.Get());
  if (!storage) throw dx::HResultError(win32::E_INVALIDARG);
  frame_ = BitmapBuffer(std::move(storage));
  dx::ComPtr<dx::wgc::IDirect3D11CaptureFrame2> frame2;
  Check(captureFrame_.As(&frame2));
  std::vector<dx::wgc::RectInt32> regions;
  Check(frame2->get_DirtyRegions(&regions));
  dirtyRects_.reserve(regions.size());
  // The regions are copied as they come, relative to the captured frame and not shifted by the
  // origin.
  for (const auto& r : regions) dirtyRects_.push_back({r.X, r.Y, r.Width, r.Height});
}

// ---- The capturer ------------------------------------------------------------------------

LogComponentPtr WindowsGraphicsCapturer::GetStaticLogComponent() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("rtc_wgc", {});
  return log;
}

dx::ComPtr<win32::IUnknown> WindowsGraphicsCapturer::GetActivationFactory(
    const std::u16string& className, const win32::IID& iid) {
  static std::mutex cacheMutex;
  // The map is never deleted, so its factories are not released during static destruction, when
  // the libraries behind them may already be shutting down.
  static auto* cache = new std::map<std::u16string, dx::ComPtr<win32::IUnknown>>;
  dx::ComPtr<win32::IUnknown> factory;
  {
    std::lock_guard lock(cacheMutex);
    // Entries are kept as IUnknown under the class name alone; the query at the end picks the
    // interface, so one entry serves requests for different ones.
    if (auto it = cache->find(className); it != cache->end()) factory = it->second;
  }
  // The lookup runs without the lock, so two threads may both create the same factory. emplace
  // then keeps the first entry, and each caller still returns a usable factory.
  if (!factory) {
    RuntimeString name(className);
    dx::HRESULT hr = win32::RoGetActivationFactory(
        name.get(), win32::IUnknown::kIid, reinterpret_cast<void**>(factory.GetAddressOf()));
    if (hr == win32::CO_E_NOTINITIALIZED) {
      // No apartment in the process yet: keep a multithreaded one alive and ask again.
      if (auto increment = reinterpret_cast<CoIncrementMTAUsageFn>(
              LoadSystemLibraryProc("CoIncrementMTAUsage", u"combase.dll"))) {
        // The cookie is dropped on purpose of lifetime: without it the usage count is never
        // lowered, so the apartment lasts as long as the process.
        win32::CO_MTA_USAGE_COOKIE cookie = nullptr;
        increment(&cookie);
      }
      hr = win32::RoGetActivationFactory(name.get(), win32::IUnknown::kIid,
                                         reinterpret_cast<void**>(factory.GetAddressOf()));
    }
    if (dx::FAILED(hr)) {
      // The class's own library, named after its namespace, longest first. Only from the
      // system directory: a library of that name elsewhere on the search path is not ours.
      std::u16string prefix = className;
      // For Windows.Graphics.Capture.Nothing this tries Windows.Graphics.Capture.dll, then
      // Windows.Graphics.dll, then Windows.dll. A name without a dot tries none.
      for (size_t dot = prefix.rfind(u'.'); dot != std::u16string::npos; dot = prefix.rfind(u'.')) {
        prefix.resize(dot);
        const auto get = reinterpret_cast<DllGetActivationFactoryFn>(
            LoadSystemLibraryProc("DllGetActivationFactory", prefix + u".dll"));
        // Failures in this loop leave hr alone, so when no library helps, the caller gets the
        // error from RoGetActivationFactory.
        if (get && dx::SUCCEEDED(get(name.get(), factory.ReleaseAndGetAddressOf()))) {
          hr = win32::S_OK;
          break;
        }
      }
    }
    Check(hr);
    dx::ComPtr<win32::IAgileObject> agile;
    // Only a factory that declares itself agile may be shared between apartments. Others are
    // created anew for each request.
    if (dx::SUCCEEDED(factory.As(&agile))) {
      std::lock_guard lock(cacheMutex);
      cache->emplace(className, factory);
    }
  }
  dx::ComPtr<win32::IUnknown> out;
  Check(factory->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf())));
  return out;
}

WindowsGraphicsCapturer::WindowsGraphicsCapturer(const LogComponentPtr& parent)
    : log_(parent->CreateChild("rtc_wgc")) {
  Check(win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED));
}

// Stop cuts off the handlers before the members are destroyed, so a late call finds no owner
// instead of a dangling pointer.
WindowsGraphicsCapturer::~WindowsGraphicsCapturer() { Stop(); }

std::vector<ScreenConfig> WindowsGraphicsCapturer::GetScreens(bool) {
  auto screens = DisplayTools::GetScreenConfigs();
  // Changes the list in place. Start takes its screens from here too, so the union and the origins
  // of the buffers follow the packed layout whenever it is on.
  if (packedLayout_) ApplyPackedCaptureLayout(screens);
  return screens;
}

// The first two steps log and return null, which lets Start skip the screen. A failure of the
// final cast throws instead and ends the start.
dx::ComPtr<dx::wgc::IDirect3DDevice> WindowsGraphicsCapturer::CreateWinRTDevice(
    dx::ID3D11Device* device) {
  dx::ComPtr<dx::IDXGIDevice> dxgi;
  dx::HRESULT hr =
      device->QueryInterface(dx::IDXGIDevice::kIid, reinterpret_cast<void**>(dxgi.GetAddressOf()));
  if (dx::FAILED(hr)) {
    GetStaticLogComponent()->Log(Logger::Error, "Could not get DXGI device from D3D11 device: {}",
                                 hr);
    return nullptr;
  }
  dx::ComPtr<win32::IUnknown> inspectable;
  hr = dx::wgc::CreateDirect3D11DeviceFromDXGIDevice(dxgi.Get(), inspectable.GetAddressOf());
  if (dx::FAILED(hr)) {
    GetStaticLogComponent()->Log(Logger::Error,
                                 "Could not create Direct3D11Device from DXGI device: {}", hr);
    return nullptr;
  }
  dx::ComPtr<dx::wgc::IDirect3DDevice> out;
  Check(inspectable.As(&out));
  return out;
}

dx::ComPtr<dx::wgc::IGraphicsCaptureItem> WindowsGraphicsCapturer::CreateCaptureItemForMonitor(
    win32::HMONITOR monitor) {
  const auto interop =
      Factory<dx::wgc::IGraphicsCaptureItemInterop>(dx::wgc::kGraphicsCaptureItemClass);
  dx::ComPtr<dx::wgc::IGraphicsCaptureItem> item;
  const dx::HRESULT hr = interop->CreateForMonitor(monitor, dx::wgc::IGraphicsCaptureItem::kIid,
                                                   reinterpret_cast<void**>(item.GetAddressOf()));
  if (dx::FAILED(hr)) {
    GetStaticLogComponent()->Log(Logger::Error, "Failed to create graphics capture item: {}", hr);
    return nullptr;
  }
  return item;
}

// A WinRT surface does not expose its Direct3D texture directly; IDirect3DDxgiInterfaceAccess is
// the bridge to it. The result refers to the frame's own texture, with no copy made.
dx::ComPtr<dx::ID3D11Texture2D> WindowsGraphicsCapturer::GetFrameTexture(
    dx::wgc::IDirect3D11CaptureFrame* frame) {
  dx::ComPtr<dx::wgc::IDirect3DSurface> surface;
  Check(frame->get_Surface(surface.GetAddressOf()));
  dx::ComPtr<dx::wgc::IDirect3DDxgiInterfaceAccess> access;
  Check(surface.As(&access));
  dx::ComPtr<dx::ID3D11Texture2D> texture;
  Check(access->GetInterface(dx::ID3D11Texture2D::kIid,
                             reinterpret_cast<void**>(texture.GetAddressOf())));
  return texture;
}

bool WindowsGraphicsCapturer::Start(const std::string& screenId, bool, PixelFormat,
                                    const colorspace::ColorSpaceInfo&) {
  // Lets Start be called on a running capturer, and clears whatever an earlier failed start left
  // behind.
  Stop();
  try {
    // No strict selection here: the front that owns this capturer applies it.
    const std::vector<ScreenConfig> selected =
        SelectCaptureScreens(screenId, GetScreens(false), false, *log_)->screens;
    // Nothing to capture counts as success, though IsRunning stays false.
    if (selected.empty()) return true;
    const Rect unionRect = UnionOfCaptureRects(selected);
    DxgiAdapterManager adapters(log_);
    const auto statics =
        Factory<dx::wgc::IDirect3D11CaptureFramePoolStatics2>(dx::wgc::kFramePoolClass);
    for (const auto& s : selected) {
      // The screen's place relative to the union's corner, never negative. If the union starts at
      // x = -1920, a screen at -1920 lands at 0 and one at 0 lands at 1920.
      const Rect target{s.capRect.x - unionRect.x, s.capRect.y - unionRect.y, s.capRect.width,
                        s.capRect.height};
      const auto item = CreateCaptureItemForMonitor(
          DisplayTools::FindMonitorHandle(DisplayTools::GetScreenLogger(), s));
      if (!item) {
        log_->Log(Logger::Error, "Failed to create graphics capture item");
        continue;
      }
      std::optional<DxgiAdapterManager::AdapterDevice> entry;
      if (preferredLuid_.LowPart != 0 || preferredLuid_.HighPart != 0) {
        entry = adapters.GetAdapterDevice(preferredLuid_);
        if (!entry) log_->Log(Logger::Error, "Could not create dx device for preferred LUID");
      }
      if (!entry)
        entry = adapters.GetAdapterDeviceForMonitor(
            DisplayTools::FindMonitorHandle(DisplayTools::GetScreenLogger(), s));
      // Unlike the skipped cases around it, a missing device ends the whole start. Screens set up
      // earlier stay in framePools_ with their sessions unstarted, so IsRunning answers true until
      // Stop.
      if (!entry) {
        log_->Log(Logger::Error, "Could not create dx device for monitor");
        return false;
      }
      const auto device = CreateWinRTDevice(entry->device.Get());
      if (!device) {
        log_->Log(Logger::Error, "Could not create WinRT device for monitor");
        continue;
      }
      dx::ComPtr<dx::wgc::IDirect3D11CaptureFramePool> pool;
      // Free-threaded pools raise FrameArrived on a worker thread, so the calling thread needs no
      // message loop. The pool has three buffers, and each emitted buffer object holds one of
      // them: a consumer that keeps three leaves the pool none to fill. The size is set once, from
      // the screen's rectangle at the start.
      Check(statics->CreateFreeThreaded(device.Get(),
                                        dx::wgc::DirectXPixelFormat::B8G8R8A8UIntNormalized, 3,
                                        {s.capRect.width, s.capRect.height}, pool.GetAddressOf()));
      if (!pool) {
        log_->Log(Logger::Error, "Could not create frame pool for monitor");
        continue;
      }
      dx::ComPtr<FrameHandler> handler;
      // Attach takes over the reference the new object is born with; a plain assignment would add
      // another and leak the handler.
      handler.Attach(new FrameHandler(this, pool, s.id, unionRect, target));
      dx::wgc::EventRegistrationToken token{};
      Check(pool->add_FrameArrived(handler.Get(), &token));
      // Recorded before the session exists, so that Revoke can reach the handler even if one of
      // the later steps throws or skips the screen.
      registrations_.push_back({pool, token, handler});
      dx::ComPtr<dx::wgc::IGraphicsCaptureSession> session;
      Check(pool->CreateCaptureSession(item.Get(), session.GetAddressOf()));
      if (!session) {
        log_->Log(Logger::Error, "Could not create capture session for monitor");
        continue;
      }
      // Each setting lives in its own later version of the session interface. On a system that
      // lacks one, the cast throws and the start fails.
      dx::ComPtr<dx::wgc::IGraphicsCaptureSession2> cursor;
      Check(session.As(&cursor));
      Check(cursor->put_IsCursorCaptureEnabled(false));
      dx::ComPtr<dx::wgc::IGraphicsCaptureSession5> interval;
      Check(session.As(&interval));
      // Zero asks for no minimum gap between frames.
      Check(interval->put_MinUpdateInterval(0));
      dx::ComPtr<dx::wgc::IGraphicsCaptureSession3> border;
      Check(session.As(&border));
      Check(border->put_IsBorderRequired(false));
      // Reached only when the screen is fully set up. The two lists grow together, and IsRunning
      // looks at the first.
      framePools_.push_back(pool);
      sessions_.push_back(session);
    }
    // Comes after the loop, so no screen delivers frames while a later one can still fail its
    // setup.
    for (const auto& session : sessions_) Check(session->StartCapture());
    return true;
  } catch (const dx::HResultError& e) {
    log_->Log(Logger::Error, "Failed to start Windows Graphics Capture: {} ({})", e.code(),
              WideToUtf8(e.message()));
    return false;
  }
}

void WindowsGraphicsCapturer::Revoke() {
  for (auto& r : registrations_) {
    // The result is ignored, because the handler's own Revoke is what guarantees that no later
    // call reaches this object.
    if (r.pool) r.pool->remove_FrameArrived(r.token);
    // A call the system is making now finishes before this returns; later ones do nothing.
    r.handler->Revoke();
  }
  registrations_.clear();
}

// Handlers go first, so closing sessions and pools cannot race with a frame being emitted. Calling
// it again does nothing, as the lists are empty by then. Buffers already emitted keep their own
// references to their frames.
void WindowsGraphicsCapturer::Stop() {
  Revoke();
  for (const auto& session : sessions_) {
    dx::ComPtr<dx::wgc::IClosable> closable;
    // Close ends the capture now, rather than when the last reference to the session goes away.
    if (dx::SUCCEEDED(session.As(&closable))) closable->Close();
  }
  for (const auto& pool : framePools_) {
    dx::ComPtr<dx::wgc::IClosable> closable;
    if (dx::SUCCEEDED(pool.As(&closable))) closable->Close();
  }
  sessions_.clear();
  framePools_.clear();
}

}  // namespace zarn
