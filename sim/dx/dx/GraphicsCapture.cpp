// Windows.Graphics.Capture on the display system's frame buffers: each started pool runs a
// thread that turns the paints of its session's monitor into frames and calls the pool's
// FrameArrived handlers.

#include "dx/GraphicsCapture.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "dx/DxSim.h"
#include "dx/internal/Textures.h"
#include "win32/ComSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"

namespace dx {

// The base class text carries the code as a decimal number, while message_ gets the system's own
// text for it.
HResultError::HResultError(HRESULT code)
    : std::runtime_error("HRESULT " + std::to_string(code)), code_(code) {
  WCHAR text[512] = {};
  const DWORD n = win32::FormatMessageW(
      win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, text, 512, nullptr);
  // FormatMessageW returns the length without the terminator and 0 when it fails, so an unknown
  // code leaves the message empty. The cast relies on WCHAR being 16 bits wide.
  message_.assign(reinterpret_cast<const char16_t*>(text), n);
  // System messages end in a line break, which would otherwise show up inside whatever text the
  // caller builds.
  while (!message_.empty() && (message_.back() == u'\n' || message_.back() == u'\r'))
    message_.pop_back();
}

namespace wgc {
namespace {

using win32::E_INVALIDARG;
using win32::E_NOINTERFACE;
using win32::S_OK;

// Process-wide state behind G(). The mutex guards setup and everRegistered; livePools is atomic
// because pools change it without the lock.
struct State {
  std::mutex mutex;
  sim::GraphicsCaptureSetup setup;
  // Every handler ever registered, as the system's thread pool may still hold it.
  std::vector<ComPtr<IFrameArrivedHandler>> everRegistered;
  // Raised by Pool's constructor and lowered by its destructor. A reset leaves it alone, so pools
  // that are still referenced stay counted.
  std::atomic<int> livePools{0};
};

void RegisterFactories();

// Creates the state on first use and hooks it into the simulator's reset. RegisterFactories runs
// inside this static's initializer, so it must not call G() itself.
State& G() {
  static State* state = [] {
    // The activation registry's reset runs first (it clears the factories).
    win32::sim::MtaUsage();
    auto* s = new State;
    RegisterFactories();
    win32::detail::OnReset([s] {
      // The handlers are swapped out under the lock and released after it, since releasing the
      // last reference can run a handler's destructor, which may call back into code that takes
      // this mutex.
      std::vector<ComPtr<IFrameArrivedHandler>> handlers;
      {
        std::lock_guard lock(s->mutex);
        s->setup = {};
        handlers.swap(s->everRegistered);
      }
      handlers.clear();
      // The factories have to be put back after each reset, or later activations of the two
      // capture classes would find nothing.
      RegisterFactories();
    });
    return s;
  }();
  return *state;
}

// Runs G() during static initialization, so the factories are registered without anyone having
// called into this code first.
[[maybe_unused]] const bool kRegistered = (G(), true);

// Wraps a Direct3D 11 device as the WinRT device type. GetInterface passes the request on to the
// wrapped device, so callers can get back to ID3D11Device. CreateFreeThreaded accepts only this
// class.
class WinRtDevice final : public win32::ComObject<IDirect3DDevice, IDirect3DDxgiInterfaceAccess> {
 public:
  explicit WinRtDevice(ComPtr<ID3D11Device> device) : device_(std::move(device)) {}
  HRESULT GetInterface(const IID& iid, void** object) override {
    return device_->QueryInterface(iid, object);
  }
  // The pointer is borrowed; a caller that keeps it must take its own reference.
  ID3D11Device* Device() const { return device_.Get(); }

 private:
  ComPtr<ID3D11Device> device_;
};

// Holds its own reference to the texture, so a surface obtained before the frame was closed still
// reaches the texture afterwards.
class Surface final : public win32::ComObject<IDirect3DSurface, IDirect3DDxgiInterfaceAccess> {
 public:
  explicit Surface(ComPtr<ID3D11Texture2D> texture) : texture_(std::move(texture)) {}
  HRESULT GetInterface(const IID& iid, void** object) override {
    return texture_->QueryInterface(iid, object);
  }

 private:
  ComPtr<ID3D11Texture2D> texture_;
};

// The size is a snapshot of the monitor's setup at creation; a later mode change does not alter
// it.
class Item final : public win32::ComObject<IGraphicsCaptureItem> {
 public:
  Item(HMONITOR monitor, SizeInt32 size) : monitor_(monitor), size_(size) {}
  HRESULT get_Size(SizeInt32* size) override {
    if (!size) return E_INVALIDARG;
    *size = size_;
    return S_OK;
  }
  HMONITOR Monitor() const { return monitor_; }

 private:
  HMONITOR monitor_;
  SizeInt32 size_;
};

class ItemInterop final
    : public win32::ComObject<IGraphicsCaptureItemInterop, win32::IAgileObject> {
 public:
  HRESULT CreateForMonitor(HMONITOR monitor, const IID& iid, void** item) override {
    win32::detail::ApiCall call("IGraphicsCaptureItemInterop::CreateForMonitor");
    // Cleared before anything can fail, so the caller sees null on each error path.
    if (item) *item = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!item) return call.Return(E_INVALIDARG);
    const auto record = win32::detail::FindMonitor(monitor);
    if (!record) return call.Return(E_INVALIDARG);
    auto* created = new Item(monitor, {record->setup.width, record->setup.height});
    // The query takes the caller's reference and Release drops the creating one. If the interface
    // is not supported, that Release destroys the item.
    const HRESULT hr = created->QueryInterface(iid, item);
    created->Release();
    return call.Return(hr);
  }
};

// What a pool's frames and its thread share.
struct PoolShared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ComPtr<IDirect3D11CaptureFrame>> queued;
  // Frames made and not yet closed, both queued and handed out. With buffers = 2, two open frames
  // stop delivery until one of them is closed.
  int outstanding = 0;
  int buffers = 0;
  bool closed = false;
  bool halted = false;         // the session was closed: no more frames
  HMONITOR monitor = nullptr;  // set by the session's start
};

// One captured image that occupies one of the pool's buffers until closed. It holds PoolShared
// rather than the Pool, so it can outlive the pool and still return its buffer. The destructor
// closes it and takes the shared mutex, so the last reference must not be released while that
// mutex is held.
class Frame final
    : public win32::ComObject<IDirect3D11CaptureFrame, IDirect3D11CaptureFrame2, IClosable> {
 public:
  Frame(std::shared_ptr<PoolShared> pool, ComPtr<ID3D11Texture2D> texture, SizeInt32 size,
        std::vector<RectInt32> dirty)
      : pool_(std::move(pool)),
        texture_(std::move(texture)),
        size_(size),
        dirty_(std::move(dirty)) {}
  ~Frame() override { Close(); }
  HRESULT get_Surface(IDirect3DSurface** surface) override {
    if (!surface) return E_INVALIDARG;
    if (!texture_) return RO_E_CLOSED;
    *surface = new Surface(texture_);
    return S_OK;
  }
  HRESULT get_ContentSize(SizeInt32* size) override {
    if (!size) return E_INVALIDARG;
    *size = size_;
    return S_OK;
  }
  HRESULT get_DirtyRegions(std::vector<RectInt32>* regions) override {
    if (!regions) return E_INVALIDARG;
    *regions = dirty_;
    return S_OK;
  }
  // Gives the frame's buffer back to the pool.
  HRESULT Close() override {
    // A null pool_ marks a closed frame, so the buffer is given back once even when Close is
    // followed by the destructor.
    if (!pool_) return S_OK;
    {
      std::lock_guard lock(pool_->mutex);
      --pool_->outstanding;
    }
    // Wakes Deliver, which may be waiting for a free buffer.
    pool_->changed.notify_all();
    pool_.reset();
    texture_.Reset();
    return S_OK;
  }

 private:
  std::shared_ptr<PoolShared> pool_;
  ComPtr<ID3D11Texture2D> texture_;
  SizeInt32 size_;
  std::vector<RectInt32> dirty_;
};

class Pool;

// Controls delivery for one pool and monitor. It keeps a reference to the pool, so the pool lives
// at least until the session is closed or released.
class Session final
    : public win32::ComObject<IGraphicsCaptureSession, IGraphicsCaptureSession2,
                              IGraphicsCaptureSession3, IGraphicsCaptureSession5, IClosable> {
 public:
  Session(Pool* pool, ComPtr<Item> item);
  // Hides the optional settings interfaces that the current setup switches off, as on a system
  // without those settings. The setup is read on each query, so a change also affects existing
  // sessions.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    sim::GraphicsCaptureSetup setup;
    {
      std::lock_guard lock(G().mutex);
      setup = G().setup;
    }
    if ((iid == IGraphicsCaptureSession2::kIid && !setup.cursorSetting) ||
        (iid == IGraphicsCaptureSession3::kIid && !setup.borderSetting) ||
        (iid == IGraphicsCaptureSession5::kIid && !setup.intervalSetting)) {
      if (object) *object = nullptr;
      return E_NOINTERFACE;
    }
    return ComObject::QueryInterface(iid, object);
  }
  HRESULT StartCapture() override;
  HRESULT put_IsCursorCaptureEnabled(bool) override {
    return Setting("put_IsCursorCaptureEnabled");
  }
  HRESULT put_IsBorderRequired(bool) override { return Setting("put_IsBorderRequired"); }
  HRESULT put_MinUpdateInterval(int64_t) override { return Setting("put_MinUpdateInterval"); }
  HRESULT Close() override;

 private:
  // The setters drop their value; a call is only reported under its name and can be made to fail.
  HRESULT Setting(const char* name) {
    win32::detail::ApiCall call("GraphicsCaptureSession::Setting", name);
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    return call.Return(S_OK);
  }
  ComPtr<IDirect3D11CaptureFramePool> pool_;
  ComPtr<Item> item_;
};

// Owns the delivery thread, the frame queue and the handlers. Two locks split the state:
// shared_->mutex for the queue, counts and flags, handlersMutex_ for the handlers. They are not
// held together, and handlers are invoked under neither.
class Pool final : public win32::ComObject<IDirect3D11CaptureFramePool, IClosable> {
 public:
  Pool(ComPtr<ID3D11Device> device, int32_t buffers, SizeInt32 size)
      : device_(std::move(device)), size_(size), shared_(std::make_shared<PoolShared>()) {
    shared_->buffers = buffers;
    ++G().livePools;
  }
  ~Pool() override {
    Close();
    --G().livePools;
  }

  // An empty queue is a success with a null frame, so callers must test the pointer as well as the
  // result.
  HRESULT TryGetNextFrame(IDirect3D11CaptureFrame** frame) override {
    if (!frame) return E_INVALIDARG;
    *frame = nullptr;
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return RO_E_CLOSED;
    if (!shared_->queued.empty()) {
      *frame = shared_->queued.front().Detach();
      // Detach moved the queue's reference to the caller, so this removes an empty pointer and no
      // Frame destructor runs under the lock. The buffer stays taken until the caller closes the
      // frame.
      shared_->queued.pop_front();
    }
    return S_OK;
  }
  HRESULT add_FrameArrived(IFrameArrivedHandler* handler, EventRegistrationToken* token) override {
    win32::detail::ApiCall call("Direct3D11CaptureFramePool::add_FrameArrived");
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!handler || !token) return call.Return(E_INVALIDARG);
    {
      std::lock_guard lock(handlersMutex_);
      // Tokens start at 1, so a zero-initialized token matches no handler.
      token->value = ++nextToken_;
      handlers_[token->value] = handler;
    }
    std::lock_guard lock(G().mutex);
    G().everRegistered.emplace_back(handler);
    return call.Return(S_OK);
  }
  HRESULT remove_FrameArrived(EventRegistrationToken token) override {
    win32::detail::ApiCall call("Direct3D11CaptureFramePool::remove_FrameArrived");
    // Keeps the handler alive past the lock, so its destructor does not run while handlersMutex_
    // is held. An unknown token still answers S_OK.
    ComPtr<IFrameArrivedHandler> removed;
    {
      std::lock_guard lock(handlersMutex_);
      auto it = handlers_.find(token.value);
      if (it != handlers_.end()) {
        removed = it->second;
        handlers_.erase(it);
      }
    }
    return call.Return(S_OK);
  }
  HRESULT CreateCaptureSession(IGraphicsCaptureItem* item,
                               IGraphicsCaptureSession** session) override {
    win32::detail::ApiCall call("Direct3D11CaptureFramePool::CreateCaptureSession");
    if (session) *session = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    // The cast gives null for a null item and for any implementation other than Item, and both
    // answer E_INVALIDARG.
    auto* it = dynamic_cast<Item*>(item);
    if (!it || !session) return call.Return(E_INVALIDARG);
    *session = new Session(this, ComPtr<Item>(it));
    return call.Return(S_OK);
  }
  // Ends the delivery thread.
  void Halt() {
    {
      // The flag is set under the lock but the lock is dropped before the join, because Deliver
      // needs it to notice the flag. The flag is not cleared again, so a halted pool cannot be
      // restarted by another session.
      std::lock_guard lock(shared_->mutex);
      shared_->halted = true;
    }
    shared_->changed.notify_all();
    if (thread_.joinable()) {
      // A handler may close the session or pool from the delivery thread, and a thread cannot join
      // itself. From other threads the join waits for a running handler to return, so the caller
      // must not hold a lock that a handler needs.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }
  HRESULT Close() override {
    // Stopping the thread first means no frame can be queued after the queue is emptied below.
    // Calling Close again finds no thread and empty containers.
    Halt();
    std::deque<ComPtr<IDirect3D11CaptureFrame>> dropped;  // released outside the lock they take
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      dropped.swap(shared_->queued);
    }
    dropped.clear();
    // Declared outside the locked block so that the handlers are released after the mutex is.
    std::map<int64_t, ComPtr<IFrameArrivedHandler>> handlers;
    {
      std::lock_guard lock(handlersMutex_);
      handlers.swap(handlers_);
    }
    return S_OK;
  }

  void Start(HMONITOR monitor) {
    std::lock_guard lock(shared_->mutex);
    // A second start, or one after closing, does nothing, though StartCapture still reports S_OK.
    // The monitor is stored before the thread exists, so Deliver can read it without the lock.
    if (shared_->closed || shared_->halted || thread_.joinable()) return;
    shared_->monitor = monitor;
    thread_ = std::thread([this] { Deliver(); });
  }

 private:
  void Deliver();

  ComPtr<ID3D11Device> device_;
  SizeInt32 size_;
  std::shared_ptr<PoolShared> shared_;
  std::thread thread_;
  std::mutex handlersMutex_;
  std::map<int64_t, ComPtr<IFrameArrivedHandler>> handlers_;
  int64_t nextToken_ = 0;
};

// Thread body: waits for a buffer, checks the paint counter, copies the image into a new texture,
// queues a frame and then calls the handlers. It ends at once if the monitor or its frame buffer
// cannot be opened, and otherwise once halted is set.
void Pool::Deliver() {
  const auto record = win32::detail::FindMonitor(shared_->monitor);
  const auto frames = record ? win32::detail::FrameBuffer::Open(*record) : nullptr;
  if (!frames) return;
  bool first = true;
  uint64_t seen = frames->Paints();
  for (;;) {
    {
      std::unique_lock lock(shared_->mutex);
      // Waits for a free buffer; paints meanwhile coalesce into the next frame.
      shared_->changed.wait_for(lock, std::chrono::milliseconds(1), [&] {
        return shared_->halted || shared_->outstanding < shared_->buffers;
      });
      if (shared_->halted) return;
      if (shared_->outstanding >= shared_->buffers) continue;
    }
    const uint64_t paints = frames->Paints();
    // The first frame goes out without a paint, so a static desktop still yields one image.
    if (!first && paints == seen) continue;
    std::vector<RectInt32> dirty;
    if (!first)
      for (const auto& r : frames->DirtySince(seen))
        dirty.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
    // The first frame, and a paint without recorded rectangles, count as dirty all over.
    if (dirty.empty()) dirty.push_back({0, 0, frames->Width(), frames->Height()});
    first = false;
    // Uses the count read before the copy, so a paint that lands during the copy differs from it
    // and triggers another frame.
    seen = paints;
    ComPtr<ID3D11Texture2D> texture;
    if (!frames->Refresh()) continue;
    if (FAILED(detail::MakeFilledTexture(
            device_.Get(), DXGI_FORMAT_B8G8R8A8_UNORM, static_cast<UINT>(frames->Width()),
            static_cast<UINT>(frames->Height()), frames->Pixels(),
            static_cast<size_t>(frames->Stride()), texture.ReleaseAndGetAddressOf())))
      continue;
    {
      std::lock_guard lock(shared_->mutex);
      // Checked again because the lock was released while the texture was made; a halt in between
      // must not be followed by a new frame.
      if (shared_->halted) return;
      ComPtr<IDirect3D11CaptureFrame> frame;
      frame.Attach(new Frame(shared_, texture, {frames->Width(), frames->Height()}, dirty));
      ++shared_->outstanding;
      shared_->queued.push_back(std::move(frame));
    }
    std::vector<ComPtr<IFrameArrivedHandler>> handlers;
    {
      // Copying lets a handler add or remove handlers from inside Invoke without deadlock. A
      // handler removed just after the copy can still be called once more.
      std::lock_guard lock(handlersMutex_);
      for (const auto& [token, handler] : handlers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler->Invoke(this, nullptr);
  }
}

Session::Session(Pool* pool, ComPtr<Item> item) : pool_(pool), item_(std::move(item)) {}

HRESULT Session::StartCapture() {
  win32::detail::ApiCall call("GraphicsCaptureSession::StartCapture");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!pool_) return call.Return(RO_E_CLOSED);
  static_cast<Pool*>(pool_.Get())->Start(item_->Monitor());
  return call.Return(S_OK);
}

// Stops delivery before dropping the references, as releasing the pool may destroy it. Afterwards
// StartCapture answers RO_E_CLOSED, and a second Close does nothing.
HRESULT Session::Close() {
  if (pool_) static_cast<Pool*>(pool_.Get())->Halt();
  pool_.Reset();
  item_.Reset();
  return S_OK;
}

class PoolStatics final
    : public win32::ComObject<IDirect3D11CaptureFramePoolStatics2, win32::IAgileObject> {
 public:
  HRESULT CreateFreeThreaded(IDirect3DDevice* device, DirectXPixelFormat format, int32_t buffers,
                             SizeInt32 size, IDirect3D11CaptureFramePool** pool) override {
    win32::detail::ApiCall call("Direct3D11CaptureFramePool::CreateFreeThreaded");
    if (pool) *pool = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    auto* d = dynamic_cast<WinRtDevice*>(device);
    // Only the format that Deliver produces is accepted. At least one buffer is required, because
    // with 0 the test outstanding < buffers would never hold and no frame would come.
    if (!d || !pool || format != DirectXPixelFormat::B8G8R8A8UIntNormalized || buffers < 1 ||
        size.Width <= 0 || size.Height <= 0)
      return call.Return(E_INVALIDARG);
    *pool = new Pool(ComPtr<ID3D11Device>(d->Device()), buffers, size);
    return call.Return(S_OK);
  }
};

// Creates a factory object and returns the requested interface; when the query fails, Release
// frees the object.
template <class T>
HRESULT MakeFactory(const IID& iid, void** object) {
  auto* f = new T;
  const HRESULT hr = f->QueryInterface(iid, object);
  f->Release();
  return hr;
}

void RegisterFactories() {
  win32::sim::RegisterActivationFactory(kGraphicsCaptureItemClass, &MakeFactory<ItemInterop>);
  win32::sim::RegisterActivationFactory(kFramePoolClass, &MakeFactory<PoolStatics>);
}

}  // namespace

// Accepts any DXGI device that also answers for ID3D11Device, and passes on the query's error
// otherwise. The caller owns the returned wrapper, which keeps the device alive.
HRESULT CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice* device, IUnknown** inspectable) {
  win32::detail::ApiCall call("CreateDirect3D11DeviceFromDXGIDevice");
  if (inspectable) *inspectable = nullptr;
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!device || !inspectable) return call.Return(E_INVALIDARG);
  ComPtr<ID3D11Device> d3d;
  const HRESULT hr =
      device->QueryInterface(ID3D11Device::kIid, reinterpret_cast<void**>(d3d.GetAddressOf()));
  if (FAILED(hr)) return call.Return(hr);
  *inspectable = static_cast<IDirect3DDevice*>(new WinRtDevice(d3d));
  return call.Return(S_OK);
}

}  // namespace wgc

namespace sim {

void SetGraphicsCapture(GraphicsCaptureSetup setup) {
  std::lock_guard lock(wgc::G().mutex);
  wgc::G().setup = setup;
}

// Calls each handler recorded since the last reset with a null sender, including handlers already
// removed or whose pool is closed. Returns the number of calls; a handler registered twice is
// called and counted twice.
int FireLateFrameArrived() {
  std::vector<ComPtr<wgc::IFrameArrivedHandler>> handlers;
  {
    std::lock_guard lock(wgc::G().mutex);
    // Invoked from a copy, because a handler that calls add_FrameArrived would need the same
    // mutex.
    handlers = wgc::G().everRegistered;
  }
  for (const auto& handler : handlers) handler->Invoke(nullptr, nullptr);
  return static_cast<int>(handlers.size());
}

// A pool counts until its last reference goes, and an unclosed session holds one.
int LiveFramePools() { return wgc::G().livePools.load(); }

}  // namespace sim
}  // namespace dx
