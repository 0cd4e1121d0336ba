#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/internal/Textures.h"
#include "wdk/Hid.h"
#include "wdk/Rtl.h"
#include "wdk/WdfTimer.h"
#include "wdk/WdkSim.h"
#include "wdk/internal/Framework.h"
#include "wdk/internal/PointerTable.h"
#include "wdk/internal/Poison.h"
#include "win32/DisplaySim.h"
#include "win32/Handles.h"
#include "win32/Sync.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/DeviceInterfaces.h"
#include "win32/internal/Display.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"

namespace wdk {

struct WDFDEVICE_INIT {
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  IDD_CX_CLIENT_CONFIG idd;
  bool iddConfigured;
  bool udecxInitialized;
  bool requestAttributesSet;
  WDF_OBJECT_ATTRIBUTES requestAttributes;
  bool fileConfigured;
  WDF_FILEOBJECT_CONFIG file;
  bool fileAttributesSet;
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  ULONG characteristics;
  std::u16string name;
  std::u16string sddl;
  bool filter;  // WdfFdoInitSetFilter
};

namespace {

using win32::detail::ApiCall;

struct SwapChainData {
  HANDLE newFrame = nullptr;
  int framesWaiting = 0;
  HRESULT failure = win32::S_OK;
  bool deleted = false;
  bool deviceSet = false;
  LUID deviceLuid = {};
  dx::ComPtr<dx::ID3D11Device> device;
  int acquireCalls = 0;
  int framesAcquired = 0;
  int framesFinished = 0;
  std::vector<dx::ComPtr<dx::IDXGIResource>> surfaces;  // the buffers, to see them released
};

struct QueueData {
  WDF_IO_QUEUE_CONFIG config = {};
  std::mutex presenting;      // a sequential queue presents one request at a time
  std::deque<void*> waiting;  // a manual queue's requests
};

struct RequestData {
  ULONG code = 0;
  // The system buffer: the input, then the output. As the system's, the part past the input is
  // not cleared, so a driver that reports bytes it did not write hands out garbage.
  std::unique_ptr<uint8_t[]> buffer;
  size_t bufferSize = 0;
  size_t inputLength = 0;
  size_t outputLength = 0;
  void* file = nullptr;
  bool completed = false;
  bool forwarded = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  // An internal request (from a class driver above): its user buffer (a transfer packet over
  // `report`, or the output buffer) and the value of its stack location's input pointer.
  bool internal = false;
  std::unique_ptr<uint8_t[]> userBuffer;
  ULONG_PTR type3Input = 0;
  std::vector<uint8_t> report;
  IRP irp = {};
  void* outputMemory = nullptr;  // the memory object WdfRequestRetrieveOutputMemory made
  // Cancellation while the driver holds the request (WdfRequestMarkCancelableEx).
  PFN_WDF_REQUEST_CANCEL cancel = nullptr;
  bool cancelled = false;
};

struct MemoryData {
  uint8_t* data = nullptr;
  size_t size = 0;
  std::unique_ptr<uint8_t[]> owned;  // null for a request's buffer
};

struct TimerData {
  WDF_TIMER_CONFIG config = {};
  bool waiting = false;
  LONG64 due = 0;  // kernel time, 100 ns units
};

struct LockData {
  std::mutex mutex;
};

// A typed context of an object: zeroed at its creation.
struct Context {
  const WDF_OBJECT_CONTEXT_TYPE_INFO* type = nullptr;
  size_t size = 0;
  std::unique_ptr<std::byte[]> block;
};

struct Object {
  std::string kind;
  Object* parent = nullptr;
  std::vector<Object*> children;
  std::vector<Context> contexts;
  // A freed request's context block, for the request its memory serves next.
  Context spareContext;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  bool deleted = false;
  std::shared_ptr<SwapChainData> swapChain;           // for a swap chain
  std::shared_ptr<QueueData> queue;                   // for a queue
  std::shared_ptr<RequestData> request;               // for a request
  std::shared_ptr<LockData> lock;                     // for a spin lock
  std::shared_ptr<MemoryData> memory;                 // for a memory object
  std::shared_ptr<TimerData> timer;                   // for a timer
  std::function<void()> onDelete;                     // a class extension's own object
  std::list<std::unique_ptr<Object>>::iterator self;  // its place in Framework::objects
};

// The request this thread is presenting to the driver, from its creation until its sender takes
// the result: its buffer, lengths and file do not change meanwhile, so the driver's calls that
// only read them need no look-up under the framework's lock. Null when there is none, or once
// the driver deleted it.
struct PresentedRequest {
  const void* handle = nullptr;
  const RequestData* data = nullptr;
  const void* queue = nullptr;  // the queue it is presented to, and that queue's device
  void* device = nullptr;
};
thread_local PresentedRequest tPresented;

// How many freed requests are held back before their memory serves a new request (and their
// address names it).
constexpr size_t kFreedRequestsKept = 1024;
// How many other deleted objects are held back before they are destroyed.
constexpr size_t kFreedObjectsKept = 1024;

struct Framework {
  std::mutex mutex;
  std::condition_variable changed;
  // A deleted object is freed only after kFreedObjectsKept others (a request: after
  // kFreedRequestsKept others), so a stale handle of a recent one never names a new object; a
  // freed request's memory serves a new request (as the framework's lookaside list).
  std::list<std::unique_ptr<Object>> objects;
  std::list<std::unique_ptr<Object>> freedRequests;  // oldest first
  // Other deleted objects, oldest first: kFreedObjectsKept of them are held back before they are
  // destroyed, so that a stale handle of a recent one does not name a new object. Swap chains
  // stay in `objects` (their state is read after they go); requests go their own way.
  std::list<std::unique_ptr<Object>> freedObjects;
  detail::PointerTable<Object*> live;                // handle -> object, consulted by every call
  Object* driver = nullptr;
  WDF_DRIVER_CONFIG driverConfig = {};
  Object* device = nullptr;
  WDFDEVICE_INIT deviceConfig = {};
  bool iddInitialized = false;
  Object* adapter = nullptr;
  std::vector<Object*> monitors;  // created, not departed, in order
  std::map<const Object*, sim::MonitorState> monitorStates;
  std::vector<sim::Binding> bindings;
  std::optional<sim::AdapterCapsRecord> adapterCaps;
  bool wiredDisplay = false;
  // Wired: the system's side of the arrived monitors (swap chains assigned, fed on paints).
  std::thread wiredThread;
  bool wiredStop = false;
  // Held while the system assigns a swap chain and while a monitor departs, so a departing
  // monitor never gets one.
  std::mutex assignMutex;
  std::vector<win32::HMONITOR> wiredOutputs;  // the render adapter's outputs that are our monitors
  // The device's name as claimed on the machine, its interfaces and its default queue.
  std::u16string deviceName;
  std::vector<std::string> interfaces;
  std::vector<int> servedInterfaces;  // registrations with sim/win32, for other processes
  std::string hardwareId;             // of the loaded driver's devices
  Object* defaultQueue = nullptr;
  // The system buffer of the last completed I/O control, kept for the next one of the same size
  // as the system keeps its own in a lookaside list: a reader that asks again and again with one
  // large buffer costs no allocation per call. Only an exact size is reused, so that a driver
  // writing past its buffer still writes past an allocation.
  std::unique_ptr<uint8_t[]> spareBuffer;
  size_t spareBufferSize = 0;
  bool udecxAdded = false;
  UDECX_WDF_DEVICE_CONFIG udecx = {};
  // Checks of the driver's use of requests and locks.
  std::vector<std::string> doubleCompletions;
  std::vector<std::string> lockViolations;
  std::set<std::pair<const void*, const void*>> lockNestings;  // (outer, inner) seen
  // Changes (under the lock) whenever a spin lock goes or the objects are cleared: a thread's
  // memory of the locks it found stays good until then.
  std::atomic<uint64_t> lockEpoch{0};
  // Kernel time (100 ns units since the driver was loaded), the timers in creation order, and
  // the HID class's reads in the order they were sent.
  LONGLONG loadedAt = 0;  // the kernel clock when the driver was loaded
  std::vector<Object*> timers;
  std::map<size_t, std::shared_ptr<RequestData>> reads;  // by number, until taken
  size_t nextRead = 0;
  // The requests of the HID class's reads not freed yet: each goes at the class's next call
  // after its completion (its result stays in `reads`).
  std::vector<Object*> readRequests;
};

Framework& F() {
  static auto* framework = [] {
    auto* f = new Framework;
    win32::detail::OnReset([f] {
      std::lock_guard lock(f->mutex);
      f->bindings.clear();
      f->adapterCaps.reset();
      f->wiredDisplay = false;
    });
    return f;
  }();
  return *framework;
}

// Device names are machine-wide: each taken name is a file under the root holding the pid of
// the process whose device has it; the file of a process that has ended no longer counts.
std::filesystem::path NameFile(std::u16string_view name) {
  std::string hex;
  for (char16_t c : name) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(c));
    hex += digits;
  }
  return win32::sim::Root() / "wdk-device-names" / hex;
}

bool ClaimDeviceName(std::u16string_view name) {
  const auto path = NameFile(name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid());
      const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      return written;
    }
    if (errno != EEXIST) return false;
    std::ifstream in(path);
    long owner = 0;
    if (in >> owner && owner > 0 && (::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM))
      return false;  // a live process's device has it
    std::filesystem::remove(path, ec);
  }
  return false;
}

void ReleaseDeviceName(std::u16string_view name) {
  if (name.empty()) return;
  const auto path = NameFile(name);
  std::ifstream in(path);
  long owner = 0;
  if (in >> owner && owner == ::getpid()) {
    in.close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

// Under the lock.
Object* Find(Framework& f, const void* handle) {
  Object** object = f.live.Find(handle);
  return object ? *object : nullptr;
}

// Under the lock, as the object goes: its contexts are freed, a request's first one kept
// (unreadable) for the request its memory serves next.
void DropContexts(Object* object) {
  if (object->request && !object->contexts.empty()) {
    object->spareContext = std::move(object->contexts.front());
    detail::PoisonKept(object->spareContext.block.get(), object->spareContext.size);
  }
  object->contexts.clear();
}

// A new object under the lock; false when the attributes are malformed.
Object* NewObject(Framework& f, std::string kind, Object* parent,
                  const WDF_OBJECT_ATTRIBUTES* attributes) {
  Object* object;
  // A request's context block, kept from the freed request whose memory serves this one.
  Context kept;
  if (kind == "request" && f.freedRequests.size() > kFreedRequestsKept) {
    f.objects.splice(f.objects.end(), f.freedRequests, f.freedRequests.begin());
    object = f.objects.back().get();
    // Afresh in place, keeping the lists' storage and its context block, and its data too when
    // nothing else shares it. A request never had a lock, queue, swap chain, memory or timer of
    // its own, nor a kind or place of another object's.
    kept = std::move(object->spareContext);
    if (kept.block) detail::UnpoisonKept(kept.block.get(), kept.size);
    object->contexts.clear();
    object->children.clear();
    object->cleanup = nullptr;
    object->destroy = nullptr;
    object->deleted = false;
    object->onDelete = nullptr;
    if (object->request && object->request.use_count() == 1) {
      *object->request = RequestData{};
    } else {
      object->request.reset();
    }
  } else {
    f.objects.push_back(std::make_unique<Object>());
    object = f.objects.back().get();
    object->self = std::prev(f.objects.end());
    object->kind = std::move(kind);
  }
  object->parent = parent;
  if (attributes) {
    object->cleanup = attributes->EvtCleanupCallback;
    object->destroy = attributes->EvtDestroyCallback;
    if (const auto* type = attributes->ContextTypeInfo) {
      const size_t size = std::max(type->ContextSize, attributes->ContextSizeOverride);
      if (!kept.block || kept.size != size) {
        kept.block = std::make_unique<std::byte[]>(size);
        kept.size = size;
      }
      std::memset(kept.block.get(), 0, size);
      kept.type = type;
      object->contexts.push_back(std::move(kept));
    }
  }
  f.live.Insert(object, object);
  if (parent) parent->children.push_back(object);
  return object;
}

bool AttributesValid(const WDF_OBJECT_ATTRIBUTES* attributes) {
  return !attributes || attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES);
}

// Completes the requests still waiting in the queue, or in every queue of the device, as
// cancelled: the framework purges its queues when they go, before their requests do.
void CancelWaiting(Object* object);
RequestData* RequestOf(Framework& f, WDFREQUEST handle);

// Deletes the object and its children, children first; callbacks run without the lock.
void DeleteTree(Object* object) {
  auto& f = F();
  std::vector<Object*> children;
  {
    std::lock_guard lock(f.mutex);
    if (object->deleted) return;
    object->deleted = true;  // a second delete from a callback is ignored
    // What this thread presents stops being known once deleted.
    if (tPresented.handle == object) {
      tPresented.handle = nullptr;
      tPresented.data = nullptr;
    }
    if (tPresented.queue == object) {
      tPresented.queue = nullptr;
      tPresented.device = nullptr;
    }
    children = object->children;
  }
  if (object->queue || object->kind == "device") CancelWaiting(object);
  for (auto it = children.rbegin(); it != children.rend(); ++it) DeleteTree(*it);
  if (object->cleanup) object->cleanup(object);
  if (object->onDelete) object->onDelete();
  if (object->destroy) object->destroy(object);
  HANDLE event = nullptr;
  std::vector<dx::ComPtr<dx::IDXGIResource>> surfaces;
  std::u16string deviceName;
  std::list<std::unique_ptr<Object>> gone;  // destroyed without the lock
  {
    std::lock_guard lock(f.mutex);
    f.live.Erase(object);
    if (object->lock) f.lockEpoch.fetch_add(1, std::memory_order_release);
    DropContexts(object);
    std::erase(f.timers, object);
    if (object->parent) std::erase(object->parent->children, object);
    if (object == f.device) {
      f.device = nullptr;
      deviceName = std::exchange(f.deviceName, {});
      f.interfaces.clear();
      f.defaultQueue = nullptr;
      f.udecxAdded = false;
      f.udecx = {};
    }
    if (object == f.adapter) f.adapter = nullptr;
    if (object == f.driver) f.driver = nullptr;
    std::erase(f.monitors, object);
    f.monitorStates.erase(object);
    for (auto& [monitor, state] : f.monitorStates)
      if (state.swapChain == reinterpret_cast<IDDCX_SWAPCHAIN>(object)) state.swapChain = nullptr;
    if (auto& chain = object->swapChain) {
      chain->deleted = true;
      chain->device = nullptr;
      event = std::exchange(chain->newFrame, nullptr);
      surfaces.swap(chain->surfaces);
    }
    // A driver host adds and removes devices, endpoints and queues for hours: what is deleted
    // is freed, after a while.
    if (!object->request && !object->swapChain) {
      f.freedObjects.splice(f.freedObjects.end(), f.objects, object->self);
      if (f.freedObjects.size() > kFreedObjectsKept)
        gone.splice(gone.end(), f.freedObjects, f.freedObjects.begin());
    }
  }
  if (event) win32::CloseHandle(event);
  ReleaseDeviceName(deviceName);
  f.changed.notify_all();
}

std::shared_ptr<SwapChainData> ChainOf(Framework& f, IDDCX_SWAPCHAIN handle) {
  Object* o = Find(f, handle);
  return o && o->kind == "swapchain" ? o->swapChain : nullptr;
}

bool IsMonitor(Framework& f, IDDCX_MONITOR handle) {
  Object* o = Find(f, handle);
  return o && o->kind == "monitor";
}

// Wired: starts the system's side of the monitors if it is not running; ends it and waits.
void StartWiredSystem();
void StopWiredSystem();

}  // namespace

// ---- Objects ----

void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* o = Find(f, object);
  if (!o || !type) return nullptr;
  for (const Context& c : o->contexts)
    if (c.type == type || (c.type->ContextName && type->ContextName &&
                           std::strcmp(c.type->ContextName, type->ContextName) == 0))
      return c.block.get();
  return nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, const WDF_OBJECT_ATTRIBUTES* attributes,
                                  void** context) {
  ApiCall call("WdfObjectAllocateContext");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!attributes || !AttributesValid(attributes) || !attributes->ContextTypeInfo)
    return call.Return(STATUS_INVALID_PARAMETER);
  if (void* existing = WdfObjectGetTypedContextWorker(object, attributes->ContextTypeInfo)) {
    if (context) *context = existing;
    return call.Return(STATUS_OBJECT_NAME_EXISTS);
  }
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* o = Find(f, object);
  if (!o) return call.Return(STATUS_INVALID_HANDLE);
  const auto* type = attributes->ContextTypeInfo;
  const size_t size = std::max(type->ContextSize, attributes->ContextSizeOverride);
  auto block = std::make_unique<std::byte[]>(size);
  std::memset(block.get(), 0, size);
  if (context) *context = block.get();
  o->contexts.push_back({type, size, std::move(block)});
  return call.Return(STATUS_SUCCESS);
}

void WdfObjectDelete(WDFOBJECT object) {
  auto& f = F();
  Object* o;
  {
    std::lock_guard lock(f.mutex);
    o = Find(f, object);
  }
  ApiCall call("WdfObjectDelete", o ? o->kind : "unknown");
  if (!o) {
    call.Return(STATUS_INVALID_HANDLE);
    return;
  }
  DeleteTree(o);
  call.Return(STATUS_SUCCESS);
}

// ---- Driver and device ----

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver) {
  ApiCall call("WdfDriverCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!driverObject || !config || config->Size != sizeof(WDF_DRIVER_CONFIG) ||
      !AttributesValid(attributes))
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (f.driver) return call.Return(STATUS_INVALID_DEVICE_STATE);
  f.driver = NewObject(f, "driver", nullptr, attributes);
  f.driverConfig = *config;
  if (driver) *driver = reinterpret_cast<WDFDRIVER>(f.driver);
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, const WDF_OBJECT_ATTRIBUTES* attributes,
                                 PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT, PDEVICE_OBJECT,
                                 WDFDEVICE* device) {
  ApiCall call("WdfDeviceMiniportCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!deviceObject || !device || !AttributesValid(attributes))
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* parent = Find(f, driver);
  if (!parent || parent != f.driver) return call.Return(STATUS_INVALID_HANDLE);
  *device = reinterpret_cast<WDFDEVICE>(NewObject(f, "miniport device", parent, attributes));
  return call.Return(STATUS_SUCCESS);
}

void WdfDriverMiniportUnload(WDFDRIVER driver) {
  ApiCall call("WdfDriverMiniportUnload");
  auto& f = F();
  Object* object;
  {
    std::lock_guard lock(f.mutex);
    object = Find(f, driver);
    if (!object || object != f.driver) {
      call.Return(STATUS_INVALID_HANDLE);
      return;
    }
  }
  DeleteTree(object);
  call.Return(STATUS_SUCCESS);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                            const WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  ApiCall call("WdfDeviceInitSetPnpPowerEventCallbacks");
  if (deviceInit && callbacks) deviceInit->power = *callbacks;
  call.Return(0);
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, const WDF_OBJECT_ATTRIBUTES* attributes,
                         WDFDEVICE* device) {
  ApiCall call("WdfDeviceCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!deviceInit || !*deviceInit || !device || !AttributesValid(attributes))
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!f.driver || f.device) return call.Return(STATUS_INVALID_DEVICE_STATE);
  const std::u16string& name = (*deviceInit)->name;
  if (!name.empty()) {
    call.SetSubject(win32::detail::ToUtf8(name));
    if (!ClaimDeviceName(name)) return call.Return(STATUS_OBJECT_NAME_COLLISION);
    f.deviceName = name;
  }
  f.device = NewObject(f, "device", f.driver, attributes);
  f.deviceConfig = **deviceInit;
  f.iddInitialized = false;
  *deviceInit = nullptr;
  *device = reinterpret_cast<WDFDEVICE>(f.device);
  return call.Return(STATUS_SUCCESS);
}

// ---- Device init: requests, file objects, name and security ----

void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT deviceInit,
                                       const WDF_OBJECT_ATTRIBUTES* attributes) {
  ApiCall call("WdfDeviceInitSetRequestAttributes");
  if (deviceInit && attributes && AttributesValid(attributes)) {
    deviceInit->requestAttributes = *attributes;
    deviceInit->requestAttributesSet = true;
  }
  call.Return(0);
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit,
                                      const WDF_FILEOBJECT_CONFIG* config,
                                      const WDF_OBJECT_ATTRIBUTES* attributes) {
  ApiCall call("WdfDeviceInitSetFileObjectConfig");
  if (deviceInit && config && config->Size == sizeof(WDF_FILEOBJECT_CONFIG)) {
    deviceInit->file = *config;
    deviceInit->fileConfigured = true;
    deviceInit->fileAttributesSet = attributes && AttributesValid(attributes);
    if (deviceInit->fileAttributesSet) deviceInit->fileAttributes = *attributes;
  }
  call.Return(0);
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING name) {
  ApiCall call("WdfDeviceInitAssignName");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!deviceInit) return call.Return(STATUS_INVALID_PARAMETER);
  if (!name) {
    deviceInit->name.clear();
    return call.Return(STATUS_SUCCESS);
  }
  if (!name->Buffer || name->Length == 0 || name->Length % 2 || name->Length > name->MaximumLength)
    return call.Return(STATUS_INVALID_PARAMETER);
  deviceInit->name.assign(name->Buffer, name->Length / 2);
  call.SetSubject(win32::detail::ToUtf8(deviceInit->name));
  return call.Return(STATUS_SUCCESS);
}

void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT deviceInit, ULONG characteristics,
                                     BOOLEAN orInValues) {
  ApiCall call("WdfDeviceInitSetCharacteristics");
  if (deviceInit)
    deviceInit->characteristics =
        orInValues ? deviceInit->characteristics | characteristics : characteristics;
  call.Return(0);
}

namespace {

// One entry of a DACL in SDDL: allow or deny, and whom.
struct Ace {
  bool allow = false;
  std::string sid;
};

// The entries of "D:<flags>(<type>;<flags>;<rights>;;;<sid>)...", or nullopt for a text of
// another form.
std::optional<std::vector<Ace>> ParseDacl(std::string_view text) {
  static const std::map<std::string_view, std::string_view> kAliases = {
      {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"WD", "S-1-1-0"},
      {"AU", "S-1-5-11"}, {"IU", "S-1-5-4"},      {"BU", "S-1-5-32-545"}};
  if (!text.starts_with("D:")) return std::nullopt;
  text.remove_prefix(2);
  while (!text.empty() && text.front() != '(') {
    if (!std::isalpha(static_cast<unsigned char>(text.front()))) return std::nullopt;
    text.remove_prefix(1);  // DACL flags (P, AI, AR): inheritance is not modelled
  }
  std::vector<Ace> aces;
  while (!text.empty()) {
    const size_t close = text.find(')');
    if (text.front() != '(' || close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view body = text.substr(1, close - 1);
    for (size_t at; (at = body.find(';')) != std::string_view::npos; body.remove_prefix(at + 1))
      fields.push_back(body.substr(0, at));
    fields.push_back(body);
    text.remove_prefix(close + 1);
    if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D") || fields[2].empty())
      return std::nullopt;
    Ace ace{fields[0] == "A", std::string(fields[5])};
    if (const auto alias = kAliases.find(fields[5]); alias != kAliases.end()) {
      ace.sid = alias->second;
    } else if (!fields[5].starts_with("S-1-")) {
      return std::nullopt;
    }
    aces.push_back(std::move(ace));
  }
  return aces;
}

// Whether the DACL lets the identity open the device: the first entry naming its user or one of
// its groups decides; none refuses.
bool DaclAdmits(const std::vector<Ace>& aces, const win32::sim::Identity& identity) {
  std::vector<std::string> sids = win32::detail::TokenGroupSids(identity);
  sids.push_back(identity.sid);
  for (const Ace& ace : aces)
    if (std::find(sids.begin(), sids.end(), ace.sid) != sids.end()) return ace.allow;
  return false;
}

}  // namespace

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING sddl) {
  ApiCall call("WdfDeviceInitAssignSDDLString");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!deviceInit || !sddl || !sddl->Buffer) return call.Return(STATUS_INVALID_PARAMETER);
  const std::u16string text(sddl->Buffer, sddl->Length / 2);
  call.SetSubject(win32::detail::ToUtf8(text));
  if (!ParseDacl(win32::detail::ToUtf8(text))) return call.Return(STATUS_INVALID_PARAMETER);
  deviceInit->sddl = text;
  return call.Return(STATUS_SUCCESS);
}

// ---- Device interfaces ----

namespace {

WDFFILEOBJECT OpenFileAs(const win32::sim::Identity& identity, NTSTATUS& result);
sim::IoctlResult IoctlOn(WDFFILEOBJECT file, ULONG code, const std::vector<uint8_t>& input,
                         size_t outCapacity);
void CloseOn(WDFFILEOBJECT file);
// The sender is done with a request: a completed one is deleted and freed.
void Retire(Object* request);

// Other processes' handles to the device's interfaces, served on their connections' threads.
class FrameworkInterfaceServer : public win32::detail::DeviceInterfaceServer {
 public:
  NTSTATUS Open(const win32::sim::Identity& identity, void** file) override {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    *file = OpenFileAs(identity, status);
    return status;
  }
  NTSTATUS Ioctl(void* file, ULONG code, const std::vector<uint8_t>& input, size_t outCapacity,
                 std::vector<uint8_t>& output, ULONG_PTR& information) override {
    sim::IoctlResult result = IoctlOn(static_cast<WDFFILEOBJECT>(file), code, input, outCapacity);
    output = std::move(result.output);
    information = result.information;
    return result.status;
  }
  void Close(void* file) override { CloseOn(static_cast<WDFFILEOBJECT>(file)); }
};

// The device's interfaces stop being served; other processes' handles close first.
void StopServing() {
  auto& f = F();
  std::vector<int> served;
  {
    std::lock_guard lock(f.mutex);
    served.swap(f.servedInterfaces);
  }
  for (int id : served) win32::detail::UnregisterDeviceInterface(id);
}

}  // namespace

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass,
                                        PCUNICODE_STRING referenceString) {
  ApiCall call("WdfDeviceCreateDeviceInterface");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!interfaceClass) return call.Return(STATUS_INVALID_PARAMETER);
  std::string text = win32::detail::GuidText(*interfaceClass);
  if (referenceString && referenceString->Buffer)
    text += "\\" + win32::detail::ToUtf8(
                       std::u16string_view(referenceString->Buffer, referenceString->Length / 2));
  call.SetSubject(text);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!Find(f, device) || device != reinterpret_cast<WDFDEVICE>(f.device))
    return call.Return(STATUS_INVALID_PARAMETER);
  if (std::find(f.interfaces.begin(), f.interfaces.end(), text) != f.interfaces.end())
    return call.Return(STATUS_OBJECT_NAME_COLLISION);
  f.interfaces.push_back(text);
  // Host code of any process reaches the interface: "\\?\<hardware id>#0000#{class}\<ref>".
  std::string path = "\\\\?\\" + f.hardwareId + "#0000#" + text;
  std::replace(path.begin() + 4, path.begin() + 4 + static_cast<ptrdiff_t>(f.hardwareId.size()),
               '\\', '#');
  if (const int id = win32::detail::RegisterDeviceInterface(
          *interfaceClass, path, std::make_shared<FrameworkInterfaceServer>()))
    f.servedInterfaces.push_back(id);
  return call.Return(STATUS_SUCCESS);
}

// ---- Queues and requests ----

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config,
                          const WDF_OBJECT_ATTRIBUTES* attributes, WDFQUEUE* queue) {
  ApiCall call("WdfIoQueueCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!config || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) || !AttributesValid(attributes) ||
      config->DispatchType == WdfIoQueueDispatchInvalid ||
      config->DispatchType > WdfIoQueueDispatchManual)
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* d = Find(f, device);
  if (!d || d != f.device) return call.Return(STATUS_INVALID_PARAMETER);
  if (config->DefaultQueue && f.defaultQueue) return call.Return(STATUS_INVALID_DEVICE_STATE);
  Object* q = NewObject(f, "queue", d, attributes);
  q->queue = std::make_shared<QueueData>();
  q->queue->config = *config;
  if (config->DefaultQueue) f.defaultQueue = q;
  if (queue) *queue = reinterpret_cast<WDFQUEUE>(q);
  return call.Return(STATUS_SUCCESS);
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
  if (queue && queue == tPresented.queue) return reinterpret_cast<WDFDEVICE>(tPresented.device);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* q = Find(f, queue);
  return q && q->queue ? reinterpret_cast<WDFDEVICE>(q->parent) : nullptr;
}

namespace {

// The request's data, under the lock; null for a handle that is not a live request.
RequestData* RequestOf(Framework& f, WDFREQUEST handle) {
  Object* r = Find(f, handle);
  return r && r->request ? r->request.get() : nullptr;
}

// Sets the presented request for its lifetime, and restores the one before (a driver may send
// a request of its own while it handles one).
class Presenting {
 public:
  Presenting(const void* handle, const RequestData* data, const void* queue, void* device)
      : previous_(tPresented) {
    tPresented = {handle, data, queue, device};
  }
  ~Presenting() { tPresented = previous_; }
  Presenting(const Presenting&) = delete;
  Presenting& operator=(const Presenting&) = delete;

 private:
  PresentedRequest previous_;
};

}  // namespace

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request) {
  ApiCall call("WdfIoQueueRetrieveNextRequest");
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* q = Find(f, queue);
  if (!q || !q->queue || !request) return call.Return(STATUS_INVALID_PARAMETER);
  if (q->queue->config.DispatchType != WdfIoQueueDispatchManual)
    return call.Return(STATUS_INVALID_DEVICE_REQUEST);
  if (q->queue->waiting.empty()) return call.Return(STATUS_NO_MORE_ENTRIES);
  *request = static_cast<WDFREQUEST>(q->queue->waiting.front());
  q->queue->waiting.pop_front();
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE queue) {
  ApiCall call("WdfRequestForwardToIoQueue");
  auto& f = F();
  std::lock_guard lock(f.mutex);
  RequestData* r = RequestOf(f, request);
  Object* q = Find(f, queue);
  if (!r || !q || !q->queue || q->queue->config.DispatchType != WdfIoQueueDispatchManual ||
      r->completed)
    return call.Return(STATUS_INVALID_DEVICE_REQUEST);
  r->forwarded = true;
  q->queue->waiting.push_back(request);
  return call.Return(STATUS_SUCCESS);
}

namespace {

NTSTATUS RetrieveBuffer(const char* api, WDFREQUEST request, size_t minimumLength, PVOID* buffer,
                        size_t* length, bool input) {
  ApiCall call(api);
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!buffer) return call.Return(STATUS_INVALID_PARAMETER);
  size_t available = 0;
  uint8_t* data = nullptr;
  if (request && request == tPresented.handle) {
    available = input ? tPresented.data->inputLength : tPresented.data->outputLength;
    data = tPresented.data->buffer.get();
  } else {
    auto& f = F();
    std::lock_guard lock(f.mutex);
    RequestData* r = RequestOf(f, request);
    if (!r) return call.Return(STATUS_INVALID_PARAMETER);
    available = input ? r->inputLength : r->outputLength;
    data = r->buffer.get();
  }
  if (available == 0 || available < minimumLength) return call.Return(STATUS_BUFFER_TOO_SMALL);
  *buffer = data;
  if (length) *length = available;
  return call.Return(STATUS_SUCCESS);
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumLength, PVOID* buffer,
                                       size_t* length) {
  return RetrieveBuffer("WdfRequestRetrieveInputBuffer", request, minimumLength, buffer, length,
                        true);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumLength, PVOID* buffer,
                                        size_t* length) {
  return RetrieveBuffer("WdfRequestRetrieveOutputBuffer", request, minimumLength, buffer, length,
                        false);
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
  if (request && request == tPresented.handle)
    return static_cast<WDFFILEOBJECT>(tPresented.data->file);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  RequestData* r = RequestOf(f, request);
  return r ? static_cast<WDFFILEOBJECT>(r->file) : nullptr;
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (RequestData* r = RequestOf(f, request)) r->information = information;
}

namespace {

void Complete(const char* api, WDFREQUEST request, NTSTATUS status,
              std::optional<ULONG_PTR> information) {
  ApiCall call(api);
  auto& f = F();
  {
    std::lock_guard lock(f.mutex);
    RequestData* r = RequestOf(f, request);
    if (!r) {
      f.doubleCompletions.push_back("completion of a request that is not one");
    } else if (r->completed) {
      char text[64];
      std::snprintf(text, sizeof text, "code 0x%x completed twice", r->code);
      f.doubleCompletions.push_back(text);
    } else {
      r->completed = true;
      r->status = status;
      if (information) r->information = *information;
    }
  }
  call.Return(status);
  f.changed.notify_all();
}

}  // namespace

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  Complete("WdfRequestComplete", request, status, std::nullopt);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  Complete("WdfRequestCompleteWithInformation", request, status, information);
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel) {
  ApiCall call("WdfRequestMarkCancelableEx");
  auto& f = F();
  std::lock_guard lock(f.mutex);
  RequestData* r = RequestOf(f, request);
  if (!r || !cancel || r->completed) return call.Return(STATUS_INVALID_PARAMETER);
  if (r->cancelled) return call.Return(STATUS_CANCELLED);
  r->cancel = cancel;
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
  ApiCall call("WdfRequestUnmarkCancelable");
  auto& f = F();
  std::lock_guard lock(f.mutex);
  RequestData* r = RequestOf(f, request);
  if (!r) return call.Return(STATUS_INVALID_PARAMETER);
  if (r->cancelled) return call.Return(STATUS_CANCELLED);
  r->cancel = nullptr;
  return call.Return(STATUS_SUCCESS);
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* o = Find(f, file);
  return o && o->kind == "file" ? reinterpret_cast<WDFDEVICE>(o->parent) : nullptr;
}

// ---- Spin locks ----

namespace {
// The locks this thread holds, innermost last (a lock taken again appears twice, the second
// time without its data: that acquire took nothing). Each entry keeps its lock's data, so that a
// release needs no look-up of its own, even of a lock deleted meanwhile.
struct HeldLock {
  const void* handle;
  std::shared_ptr<LockData> data;
};
thread_local std::vector<HeldLock> tHeldLocks;

// The locks this thread found lately, good while the framework's lock epoch stays: a lock taken
// while the thread holds no other (nothing to check the order against) needs no look-up under the
// framework's lock, which every other thread's calls take too.
struct KnownLock {
  const void* handle = nullptr;
  std::shared_ptr<LockData> data;
};
constexpr size_t kKnownLocks = 8;
struct KnownLocks {
  uint64_t epoch = 0;
  KnownLock locks[kKnownLocks];
  size_t next = 0;  // the slot the next one replaces
};
thread_local KnownLocks tKnownLocks;

// The data of a lock this thread found since the epoch last changed; null when it has not.
std::shared_ptr<LockData> KnownLockData(Framework& f, const void* lock) {
  KnownLocks& known = tKnownLocks;
  const uint64_t epoch = f.lockEpoch.load(std::memory_order_acquire);
  if (known.epoch != epoch) {
    known = KnownLocks{};
    known.epoch = epoch;
    return nullptr;
  }
  for (const KnownLock& k : known.locks)
    if (k.handle == lock) return k.data;
  return nullptr;
}

// Under the framework's lock (so the epoch cannot move meanwhile).
void RememberLock(Framework& f, const void* lock, const std::shared_ptr<LockData>& data) {
  KnownLocks& known = tKnownLocks;
  const uint64_t epoch = f.lockEpoch.load(std::memory_order_relaxed);
  if (known.epoch != epoch) {
    known = KnownLocks{};
    known.epoch = epoch;
  }
  known.locks[known.next] = {lock, data};
  known.next = (known.next + 1) % kKnownLocks;
}

bool Holds(const void* lock) {
  return std::any_of(tHeldLocks.begin(), tHeldLocks.end(),
                     [lock](const HeldLock& held) { return held.handle == lock; });
}
}  // namespace

NTSTATUS WdfSpinLockCreate(const WDF_OBJECT_ATTRIBUTES* attributes, WDFSPINLOCK* lock) {
  ApiCall call("WdfSpinLockCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!lock || !AttributesValid(attributes)) return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard guard(f.mutex);
  // Without a parent the lock belongs to the driver, as the framework's default parent.
  Object* parent =
      attributes && attributes->ParentObject ? Find(f, attributes->ParentObject) : f.driver;
  Object* o = NewObject(f, "spinlock", parent, attributes);
  o->lock = std::make_shared<LockData>();
  *lock = reinterpret_cast<WDFSPINLOCK>(o);
  return call.Return(STATUS_SUCCESS);
}

void WdfSpinLockAcquire(WDFSPINLOCK lock) {
  auto& f = F();
  std::shared_ptr<LockData> data;
  if (tHeldLocks.empty()) data = KnownLockData(f, lock);
  if (!data) {
    std::lock_guard guard(f.mutex);
    Object* o = Find(f, lock);
    if (!o || !o->lock) {
      f.lockViolations.push_back("acquire of a lock that is not one");
      return;
    }
    data = o->lock;
    if (Holds(lock)) {
      f.lockViolations.push_back("a lock acquired again by the thread that holds it");
      tHeldLocks.push_back({lock, nullptr});
      return;
    }
    for (const HeldLock& outer : tHeldLocks) {
      if (f.lockNestings.count({lock, outer.handle}))
        f.lockViolations.push_back("two locks nested in both orders");
      f.lockNestings.insert({outer.handle, lock});
    }
    RememberLock(f, lock, data);
  }
  data->mutex.lock();
  tHeldLocks.push_back({lock, std::move(data)});
}

void WdfSpinLockRelease(WDFSPINLOCK lock) {
  const auto held = std::find_if(tHeldLocks.rbegin(), tHeldLocks.rend(),
                                 [lock](const HeldLock& h) { return h.handle == lock; });
  if (held == tHeldLocks.rend()) {
    auto& f = F();
    std::lock_guard guard(f.mutex);
    f.lockViolations.push_back("release of a lock the thread does not hold");
    return;
  }
  // The innermost entry of the lock goes; when the lock was taken again, that is the repeated
  // acquire's, which took nothing.
  const std::shared_ptr<LockData> data = std::move(held->data);
  tHeldLocks.erase(std::next(held).base());
  if (data) data->mutex.unlock();
}

// ---- Filters ----

void WdfFdoInitSetFilter(PWDFDEVICE_INIT deviceInit) {
  ApiCall call("WdfFdoInitSetFilter");
  if (deviceInit) deviceInit->filter = true;
  call.Return(0);
}

// ---- Memory objects and what a request carries ----

namespace {

// A memory object over `data` (owned when `owned` is given) under the lock.
Object* NewMemory(Framework& f, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                  uint8_t* data, size_t size, std::unique_ptr<uint8_t[]> owned) {
  Object* m = NewObject(f, "memory", parent, attributes);
  m->memory = std::make_shared<MemoryData>();
  m->memory->data = data;
  m->memory->size = size;
  m->memory->owned = std::move(owned);
  return m;
}

std::shared_ptr<MemoryData> MemoryOf(Framework& f, WDFMEMORY handle) {
  Object* m = Find(f, handle);
  return m && m->memory ? m->memory : nullptr;
}

}  // namespace

NTSTATUS WdfMemoryCreate(const WDF_OBJECT_ATTRIBUTES* attributes, POOL_TYPE, ULONG tag, size_t size,
                         WDFMEMORY* memory, PVOID* buffer) {
  ApiCall call("WdfMemoryCreate", win32::detail::CallText::Tag(tag));
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!memory || size == 0 || !AttributesValid(attributes))
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* parent =
      attributes && attributes->ParentObject ? Find(f, attributes->ParentObject) : f.driver;
  if (!parent) return call.Return(STATUS_INVALID_PARAMETER);
  auto block = std::make_unique<uint8_t[]>(size);
  uint8_t* data = block.get();
  Object* m = NewMemory(f, parent, attributes, data, size, std::move(block));
  *memory = reinterpret_cast<WDFMEMORY>(m);
  if (buffer) *buffer = data;
  return call.Return(STATUS_SUCCESS);
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* size) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  const auto m = MemoryOf(f, memory);
  if (size) *size = m ? m->size : 0;
  return m ? m->data : nullptr;
}

namespace {
NTSTATUS CopyMemory(const char* api, WDFMEMORY memory, size_t offset, size_t length,
                    const std::function<void(uint8_t*)>& copy) {
  ApiCall call(api);
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& f = F();
  std::lock_guard lock(f.mutex);
  const auto m = MemoryOf(f, memory);
  if (!m) return call.Return(STATUS_INVALID_PARAMETER);
  if (offset > m->size || length > m->size - offset) return call.Return(STATUS_BUFFER_TOO_SMALL);
  if (length) copy(m->data + offset);
  return call.Return(STATUS_SUCCESS);
}
}  // namespace

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destination, size_t offset, const void* source,
                                 size_t length) {
  if (!source && length) return STATUS_INVALID_PARAMETER;
  return CopyMemory("WdfMemoryCopyFromBuffer", destination, offset, length,
                    [&](uint8_t* at) { std::memcpy(at, source, length); });
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY source, size_t offset, void* destination, size_t length) {
  if (!destination && length) return STATUS_INVALID_PARAMETER;
  return CopyMemory("WdfMemoryCopyToBuffer", source, offset, length,
                    [&](uint8_t* at) { std::memcpy(destination, at, length); });
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory) {
  ApiCall call("WdfRequestRetrieveOutputMemory");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* o = Find(f, request);
  RequestData* r = o && o->request ? o->request.get() : nullptr;
  if (!r || !memory) return call.Return(STATUS_INVALID_PARAMETER);
  uint8_t* data = r->internal ? r->userBuffer.get() : r->buffer.get();
  if (!data || r->outputLength == 0) return call.Return(STATUS_BUFFER_TOO_SMALL);
  if (!r->outputMemory) r->outputMemory = NewMemory(f, o, nullptr, data, r->outputLength, nullptr);
  *memory = static_cast<WDFMEMORY>(r->outputMemory);
  return call.Return(STATUS_SUCCESS);
}

void WdfRequestGetParameters(WDFREQUEST request, WDF_REQUEST_PARAMETERS* parameters) {
  if (!parameters) return;
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* o = Find(f, request);
  if (!o || !o->request) return;
  const RequestData& r = *o->request;
  WDF_REQUEST_PARAMETERS_INIT(parameters);
  parameters->Type = r.internal ? WdfRequestTypeDeviceControlInternal : WdfRequestTypeDeviceControl;
  auto& io = parameters->Parameters.DeviceIoControl;
  io.OutputBufferLength = r.outputLength;
  io.InputBufferLength = r.inputLength;
  io.IoControlCode = r.code;
  io.Type3InputBuffer = reinterpret_cast<PVOID>(r.type3Input);
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST request) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* o = Find(f, request);
  return o && o->request ? &o->request->irp : nullptr;
}

// ---- Timers ----

NTSTATUS WdfTimerCreate(const WDF_TIMER_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                        WDFTIMER* timer) {
  ApiCall call("WdfTimerCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!config || config->Size != sizeof(WDF_TIMER_CONFIG) || !config->EvtTimerFunc || !timer ||
      !attributes || !AttributesValid(attributes) || !attributes->ParentObject)
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* parent = Find(f, attributes->ParentObject);
  if (!parent || (!parent->queue && parent->kind != "device"))
    return call.Return(STATUS_INVALID_PARAMETER);
  Object* t = NewObject(f, "timer", parent, attributes);
  t->timer = std::make_shared<TimerData>();
  t->timer->config = *config;
  f.timers.push_back(t);
  *timer = reinterpret_cast<WDFTIMER>(t);
  return call.Return(STATUS_SUCCESS);
}

BOOLEAN WdfTimerStart(WDFTIMER timer, LONG64 dueTime) {
  ApiCall call("WdfTimerStart");
  // The clock is read before the framework's lock: the advancing thread takes them the other way.
  const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* t = Find(f, timer);
  if (!t || !t->timer) return call.Return<BOOLEAN>(FALSE);
  const BOOLEAN was = t->timer->waiting ? TRUE : FALSE;
  t->timer->waiting = true;
  // Due times are kept on the kernel clock; an absolute one counts from the driver's load.
  t->timer->due = dueTime < 0 ? now - dueTime : std::max(dueTime + f.loadedAt, now);
  return call.Return(was);
}

BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN) {
  ApiCall call("WdfTimerStop");
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* t = Find(f, timer);
  if (!t || !t->timer) return call.Return<BOOLEAN>(FALSE);
  return call.Return<BOOLEAN>(std::exchange(t->timer->waiting, false) ? TRUE : FALSE);
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* t = Find(f, timer);
  return t && t->timer ? t->parent : nullptr;
}

namespace {

void CancelWaiting(Object* object) {
  auto& f = F();
  struct Waiting {
    WDFQUEUE queue;
    WDFREQUEST request;
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE canceled;
  };
  std::vector<Waiting> cancelled;
  {
    std::lock_guard lock(f.mutex);
    auto purge = [&](Object* q) {
      if (!q->queue) return;
      for (void* r : q->queue->waiting)
        cancelled.push_back({reinterpret_cast<WDFQUEUE>(q), static_cast<WDFREQUEST>(r),
                             q->queue->config.EvtIoCanceledOnQueue});
      q->queue->waiting.clear();
    };
    purge(object);
    if (object->kind == "device")
      for (Object* child : object->children) purge(child);
  }
  // A driver that asked to hear of requests cancelled in its queue completes them itself.
  for (const auto& w : cancelled) {
    if (w.canceled) {
      w.canceled(w.queue, w.request);
    } else {
      WdfRequestComplete(w.request, win32::STATUS_CANCELLED);
    }
  }
}

}  // namespace

namespace sim {

LONG64 TimeSinceLoad() {
  const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return now - f.loadedAt;
}

}  // namespace sim

namespace detail {

std::optional<LONGLONG> NextWdfTimerDue() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  std::optional<LONGLONG> due;
  for (Object* t : f.timers)
    if (t->timer->waiting && (!due || t->timer->due < *due)) due = t->timer->due;
  return due;
}

void FireWdfTimer(LONGLONG due) {
  auto& f = F();
  Object* next = nullptr;
  PFN_WDF_TIMER function = nullptr;
  std::shared_ptr<QueueData> serialised;
  {
    std::lock_guard lock(f.mutex);
    for (Object* t : f.timers)
      if (t->timer->waiting && t->timer->due == due) {
        next = t;
        break;
      }
    if (!next) return;  // stopped meanwhile
    TimerData& timer = *next->timer;
    if (timer.config.Period) {
      timer.due += static_cast<LONG64>(timer.config.Period) * 10'000;
    } else {
      timer.waiting = false;
    }
    function = timer.config.EvtTimerFunc;
    if (timer.config.AutomaticSerialization && next->parent && next->parent->queue)
      serialised = next->parent->queue;
  }
  if (serialised) {
    std::lock_guard presenting(serialised->presenting);
    function(reinterpret_cast<WDFTIMER>(next));
  } else {
    function(reinterpret_cast<WDFTIMER>(next));
  }
}

}  // namespace detail

// ---- USB device emulation ----

NTSTATUS UdecxInitializeWdfDeviceInit(PWDFDEVICE_INIT deviceInit) {
  ApiCall call("UdecxInitializeWdfDeviceInit");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!deviceInit) return call.Return(STATUS_INVALID_PARAMETER);
  deviceInit->udecxInitialized = true;
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UdecxWdfDeviceAddUsbDeviceEmulation(WDFDEVICE device,
                                             const UDECX_WDF_DEVICE_CONFIG* config) {
  ApiCall call("UdecxWdfDeviceAddUsbDeviceEmulation");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!config || config->Size != sizeof(UDECX_WDF_DEVICE_CONFIG) ||
      !config->EvtUdecxWdfDeviceQueryUsbCapability || config->NumberOfUsb20Ports < 1 ||
      config->NumberOfUsb20Ports > 30 || config->NumberOfUsb30Ports < 1 ||
      config->NumberOfUsb30Ports > 30)
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!Find(f, device) || device != reinterpret_cast<WDFDEVICE>(f.device) ||
      !f.deviceConfig.udecxInitialized)
    return call.Return(STATUS_INVALID_PARAMETER);
  if (f.udecxAdded) return call.Return(STATUS_INVALID_DEVICE_STATE);
  f.udecxAdded = true;
  f.udecx = *config;
  return call.Return(STATUS_SUCCESS);
}

BOOLEAN UdecxWdfDeviceTryHandleUserIoctl(WDFDEVICE, WDFREQUEST) {
  ApiCall call("UdecxWdfDeviceTryHandleUserIoctl");
  return call.Return<BOOLEAN>(FALSE);
}

// ---- For the class extensions' stand-ins ----

namespace detail {

WDFOBJECT NewObject(const char* kind, WDFOBJECT parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                    std::function<void()> onDelete) {
  if (!AttributesValid(attributes)) return nullptr;
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* p = Find(f, parent);
  if (!p || p->deleted) return nullptr;
  Object* o = wdk::NewObject(f, kind, p, attributes);
  o->onDelete = std::move(onDelete);
  return o;
}

WDFOBJECT ParentIfKind(WDFOBJECT object, const char* kind) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* o = Find(f, object);
  return o && !o->deleted && o->kind == kind ? o->parent : nullptr;
}

WDFREQUEST NewRequest(ULONG code, std::function<void()> onDelete) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!f.device) return nullptr;
  Object* request = wdk::NewObject(
      f, "request", f.device,
      f.deviceConfig.requestAttributesSet ? &f.deviceConfig.requestAttributes : nullptr);
  request->request = std::make_shared<RequestData>();
  request->request->code = code;
  request->onDelete = std::move(onDelete);
  return reinterpret_cast<WDFREQUEST>(request);
}

void PresentInternalRequest(WDFQUEUE queue, WDFREQUEST request) {
  auto& f = F();
  std::shared_ptr<QueueData> data;
  ULONG code = 0;
  {
    std::lock_guard lock(f.mutex);
    Object* q = Find(f, queue);
    RequestData* r = RequestOf(f, request);
    if (!r) return;
    code = r->code;
    if (q && q->queue && !q->deleted) data = q->queue;
    if (data && data->config.DispatchType == WdfIoQueueDispatchManual) {
      data->waiting.push_back(request);
      return;
    }
  }
  if (!data || !data->config.EvtIoInternalDeviceControl) {
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  std::unique_lock<std::mutex> presenting;
  if (data->config.DispatchType == WdfIoQueueDispatchSequential)
    presenting = std::unique_lock(data->presenting);
  data->config.EvtIoInternalDeviceControl(queue, request, 0, 0, code);
}

std::optional<std::pair<NTSTATUS, ULONG_PTR>> RequestOutcome(WDFREQUEST request) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  RequestData* r = RequestOf(f, request);
  if (!r || !r->completed) return std::nullopt;
  return std::pair{r->status, r->information};
}

bool CancelRequest(WDFREQUEST request) {
  auto& f = F();
  PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE canceled = nullptr;
  WDFQUEUE from = nullptr;
  PFN_WDF_REQUEST_CANCEL routine = nullptr;
  {
    std::lock_guard lock(f.mutex);
    RequestData* r = RequestOf(f, request);
    if (!r || r->completed) return false;
    for (Object* o : f.device ? f.device->children : std::vector<Object*>{}) {
      if (!o->queue) continue;
      auto& waiting = o->queue->waiting;
      const auto it = std::find(waiting.begin(), waiting.end(), static_cast<void*>(request));
      if (it == waiting.end()) continue;
      waiting.erase(it);
      from = reinterpret_cast<WDFQUEUE>(o);
      canceled = o->queue->config.EvtIoCanceledOnQueue;
      break;
    }
    if (!from) {
      r->cancelled = true;
      routine = std::exchange(r->cancel, nullptr);
      if (!routine) return false;
    }
  }
  if (routine) {
    routine(request);
  } else if (canceled) {
    canceled(from, request);
  } else {
    WdfRequestComplete(request, STATUS_CANCELLED);
  }
  return true;
}

std::optional<UDECX_WDF_DEVICE_CONFIG> UsbControllerConfig() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!f.device || !f.udecxAdded) return std::nullopt;
  return f.udecx;
}

}  // namespace detail

// ---- Indirect display: device and adapter ----

NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT deviceInit, const IDD_CX_CLIENT_CONFIG* config) {
  ApiCall call("IddCxDeviceInitConfig");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!deviceInit || !config || config->Size != sizeof(IDD_CX_CLIENT_CONFIG) ||
      !config->EvtIddCxAdapterInitFinished || !config->EvtIddCxAdapterCommitModes ||
      !config->EvtIddCxMonitorGetDefaultDescriptionModes ||
      !config->EvtIddCxMonitorQueryTargetModes || !config->EvtIddCxMonitorAssignSwapChain ||
      !config->EvtIddCxMonitorUnassignSwapChain)
    return call.Return(STATUS_INVALID_PARAMETER);
  deviceInit->idd = *config;
  deviceInit->iddConfigured = true;
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS IddCxDeviceInitialize(WDFDEVICE device) {
  ApiCall call("IddCxDeviceInitialize");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!Find(f, device) || device != reinterpret_cast<WDFDEVICE>(f.device) ||
      !f.deviceConfig.iddConfigured)
    return call.Return(STATUS_INVALID_PARAMETER);
  f.iddInitialized = true;
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out) {
  ApiCall call("IddCxAdapterInitAsync");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!in || !out || !in->pCaps || in->pCaps->Size != sizeof(IDDCX_ADAPTER_CAPS) ||
      in->pCaps->EndPointDiagnostics.Size != sizeof(IDDCX_ENDPOINT_DIAGNOSTIC_INFO) ||
      in->pCaps->MaxMonitorsSupported == 0 || !AttributesValid(in->ObjectAttributes))
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!f.device || in->WdfDevice != reinterpret_cast<WDFDEVICE>(f.device) || !f.iddInitialized)
    return call.Return(STATUS_INVALID_PARAMETER);
  // A repeated initialisation answers the adapter there is.
  if (!f.adapter) f.adapter = NewObject(f, "adapter", f.device, in->ObjectAttributes);
  const IDDCX_ENDPOINT_DIAGNOSTIC_INFO& d = in->pCaps->EndPointDiagnostics;
  auto text = [](PCWSTR s) { return s ? std::u16string(s) : std::u16string(); };
  auto version = [](const IDDCX_ENDPOINT_VERSION* v) { return v ? *v : IDDCX_ENDPOINT_VERSION{}; };
  f.adapterCaps = sim::AdapterCapsRecord{*in->pCaps,
                                         text(d.pEndPointFriendlyName),
                                         text(d.pEndPointModelName),
                                         text(d.pEndPointManufacturerName),
                                         version(d.pHardwareVersion),
                                         version(d.pFirmwareVersion)};
  out->AdapterObject = reinterpret_cast<IDDCX_ADAPTER>(f.adapter);
  return call.Return(STATUS_SUCCESS);
}

// ---- Indirect display: monitors ----

NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in,
                            IDARG_OUT_MONITORCREATE* out) {
  ApiCall call("IddCxMonitorCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!in || !out || !in->pMonitorInfo || in->pMonitorInfo->Size != sizeof(IDDCX_MONITOR_INFO) ||
      !AttributesValid(in->ObjectAttributes))
    return call.Return(STATUS_INVALID_PARAMETER);
  call.SetSubject("connector " + std::to_string(in->pMonitorInfo->ConnectorIndex));
  auto& f = F();
  std::lock_guard lock(f.mutex);
  Object* a = Find(f, adapter);
  if (!a || a != f.adapter) return call.Return(STATUS_INVALID_PARAMETER);
  Object* m = NewObject(f, "monitor", a, in->ObjectAttributes);
  f.monitors.push_back(m);
  sim::MonitorState state;
  state.handle = reinterpret_cast<IDDCX_MONITOR>(m);
  state.info = *in->pMonitorInfo;
  f.monitorStates[m] = state;
  out->MonitorObject = state.handle;
  return call.Return(STATUS_SUCCESS);
}

namespace {

// Wired: the render adapter (the first one) shows the driver's monitors as its outputs, after
// the outputs it had besides them.
void SyncOutputs() {
  const auto adapters = dx::sim::Adapters();
  if (adapters.empty()) return;
  auto& f = F();
  std::lock_guard lock(f.mutex);
  std::vector<win32::HMONITOR> outputs;
  for (win32::HMONITOR h : adapters.front().monitors)
    if (std::find(f.wiredOutputs.begin(), f.wiredOutputs.end(), h) == f.wiredOutputs.end())
      outputs.push_back(h);
  f.wiredOutputs.clear();
  for (const auto& m : win32::detail::CurrentMonitors())
    if (m.setup.virtualIndex) f.wiredOutputs.push_back(m.handle);
  outputs.insert(outputs.end(), f.wiredOutputs.begin(), f.wiredOutputs.end());
  dx::sim::SetOutputs(adapters.front().luid, std::move(outputs));
}

// Wired: the driver's monitors in the display system, as the driver's adapter's monitors
// (virtual index connector - 1, so "&UID" 256 + connector), right of the monitors there. A new
// monitor shows the driver's preferred default mode and stores it.
void ShowMonitor(IDDCX_MONITOR monitor, UINT connector,
                 PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES query) {
  std::vector<IDDCX_MONITOR_MODE> modes(256);
  const IDARG_IN_GETDEFAULTDESCRIPTIONMODES in{static_cast<UINT>(modes.size()), modes.data()};
  IDARG_OUT_GETDEFAULTDESCRIPTIONMODES out{};
  if (!query || !NT_SUCCESS(query(monitor, &in, &out)) ||
      out.DefaultMonitorModeBufferOutputCount == 0)
    return;
  const UINT count = std::min<UINT>(out.DefaultMonitorModeBufferOutputCount, modes.size());
  const UINT preferred = std::min<UINT>(out.PreferredMonitorModeIdx, count - 1);
  const auto& signal = modes[preferred].MonitorVideoSignalInfo;
  const auto hz = [](const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
    return s.vSyncFreq.Denominator ? s.vSyncFreq.Numerator / s.vSyncFreq.Denominator : 60;
  };
  win32::sim::MonitorSetup added;
  added.width = static_cast<win32::LONG>(signal.activeSize.cx);
  added.height = static_cast<win32::LONG>(signal.activeSize.cy);
  added.refreshHz = hz(signal);
  added.virtualIndex = connector - 1;
  // The system lists the driver's modes with the preferred one first.
  for (UINT i = 0; i < count; ++i) {
    const UINT pick = i == 0 ? preferred : (i <= preferred ? i - 1 : i);
    const auto& s = modes[pick].MonitorVideoSignalInfo;
    added.modes.push_back(
        {.width = s.activeSize.cx, .height = s.activeSize.cy, .refreshHz = hz(s)});
  }
  // A monitor new to the system stores the mode its description prefers: a mode change that is
  // not saved, and the return to the stored mode, go by it.
  added.registryMode = added.modes.front();
  win32::sim::UpdateMonitors([&](std::vector<win32::sim::MonitorSetup> now) {
    std::vector<win32::sim::MonitorSetup> setups;
    win32::LONG right = 0;
    for (const auto& m : now) {
      if (m.virtualIndex && *m.virtualIndex + 1 == connector) continue;
      setups.push_back(m);
      right = std::max(right, m.x + m.width);
    }
    setups.push_back(added);
    setups.back().x = right;
    return std::optional(std::move(setups));
  });
  SyncOutputs();
}

// Takes the monitors of the connectors off the display system (all of the driver's: none given).
void HideMonitors(const std::vector<UINT>& connectors, bool all) {
  bool changed = false;
  win32::sim::UpdateMonitors([&](std::vector<win32::sim::MonitorSetup> now)
                                 -> std::optional<std::vector<win32::sim::MonitorSetup>> {
    changed =
        std::erase_if(now, [&](const win32::sim::MonitorSetup& m) {
          return m.virtualIndex && (all || std::find(connectors.begin(), connectors.end(),
                                                     *m.virtualIndex + 1) != connectors.end());
        }) > 0;
    if (!changed) return std::nullopt;
    return now;
  });
  if (changed) SyncOutputs();
}

}  // namespace

NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out) {
  ApiCall call("IddCxMonitorArrival");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& f = F();
  std::unique_lock lock(f.mutex);
  if (!IsMonitor(f, monitor) || !out) return call.Return(STATUS_INVALID_PARAMETER);
  auto& state = f.monitorStates[Find(f, monitor)];
  if (state.arrived) return call.Return(STATUS_INVALID_DEVICE_STATE);
  state.arrived = true;
  out->OsAdapterLuid = LUID{0x5a, 0};
  out->OsTargetId = state.info.ConnectorIndex;
  if (f.wiredDisplay) {
    const UINT connector = state.info.ConnectorIndex;
    const auto query = f.deviceConfig.idd.EvtIddCxMonitorGetDefaultDescriptionModes;
    lock.unlock();
    ShowMonitor(monitor, connector, query);
    StartWiredSystem();
  }
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR monitor) {
  ApiCall call("IddCxMonitorDeparture");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& f = F();
  std::lock_guard departing(f.assignMutex);
  Object* m;
  bool assigned;
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign;
  UINT connector = 0;
  bool wired = false;
  {
    std::lock_guard lock(f.mutex);
    if (!IsMonitor(f, monitor)) return call.Return(STATUS_INVALID_PARAMETER);
    m = Find(f, monitor);
    if (!f.monitorStates[m].arrived) return call.Return(STATUS_INVALID_DEVICE_STATE);
    assigned = f.monitorStates[m].swapChain != nullptr;
    unassign = f.deviceConfig.idd.EvtIddCxMonitorUnassignSwapChain;
    connector = f.monitorStates[m].info.ConnectorIndex;
    wired = f.wiredDisplay;
  }
  // The system takes the swap chain back before the monitor goes.
  if (assigned && unassign) unassign(monitor);
  DeleteTree(m);
  if (wired) HideMonitors({connector}, false);
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS IddCxMonitorSetupHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_SETUP_HWCURSOR* in) {
  ApiCall call("IddCxMonitorSetupHardwareCursor");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!IsMonitor(f, monitor) || !in || in->CursorInfo.Size != sizeof(IDDCX_CURSOR_CAPS) ||
      in->CursorInfo.ColorXorCursorSupport == IDDCX_XOR_CURSOR_SUPPORT_UNINITIALIZED ||
      in->CursorInfo.MaxX == 0 || in->CursorInfo.MaxY == 0 || !in->hNewCursorDataAvailable)
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& state = f.monitorStates[Find(f, monitor)];
  ++state.cursorSetups;
  state.cursor = *in;
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS IddCxMonitorUpdateModes(IDDCX_MONITOR monitor, const IDARG_IN_UPDATEMODES* in) {
  ApiCall call("IddCxMonitorUpdateModes");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!IsMonitor(f, monitor) || !in || in->TargetModeCount == 0 || !in->pTargetModes ||
      in->Reason == IDDCX_UPDATE_REASON_UNINITIALIZED)
    return call.Return(STATUS_INVALID_PARAMETER);
  for (UINT i = 0; i < in->TargetModeCount; ++i)
    if (in->pTargetModes[i].Size != sizeof(IDDCX_TARGET_MODE))
      return call.Return(STATUS_INVALID_PARAMETER);
  auto& state = f.monitorStates[Find(f, monitor)];
  ++state.modeUpdates;
  state.updateReason = in->Reason;
  state.updatedModes.assign(in->pTargetModes, in->pTargetModes + in->TargetModeCount);
  return call.Return(STATUS_SUCCESS);
}

// ---- Indirect display: swap chains ----

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN swapChain, const IDARG_IN_SWAPCHAINSETDEVICE* in) {
  ApiCall call("IddCxSwapChainSetDevice");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!in || !in->pDevice) return call.Return(win32::E_INVALIDARG);
  dx::ComPtr<dx::ID3D11Device> device;
  if (win32::FAILED(in->pDevice->QueryInterface(dx::ID3D11Device::kIid,
                                                reinterpret_cast<void**>(device.GetAddressOf()))))
    return call.Return(win32::E_INVALIDARG);
  dx::ComPtr<dx::IDXGIAdapter> adapter;
  dx::DXGI_ADAPTER_DESC desc{};
  if (win32::SUCCEEDED(in->pDevice->GetAdapter(adapter.GetAddressOf()))) adapter->GetDesc(&desc);
  auto& f = F();
  {
    std::lock_guard lock(f.mutex);
    auto chain = ChainOf(f, swapChain);
    if (!chain) return call.Return(win32::E_INVALIDARG);
    chain->device = device;
    chain->deviceSet = true;
    chain->deviceLuid = desc.AdapterLuid;
  }
  f.changed.notify_all();
  return call.Return(win32::S_OK);
}

HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swapChain,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
  ApiCall call("IddCxSwapChainReleaseAndAcquireBuffer");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  auto& f = F();
  HRESULT hr = E_PENDING;
  {
    std::lock_guard lock(f.mutex);
    auto chain = ChainOf(f, swapChain);
    if (!chain || !out) return call.Return(win32::E_INVALIDARG);
    ++chain->acquireCalls;
    if (chain->failure != win32::S_OK) {
      hr = chain->failure;
    } else if (!chain->device) {
      hr = win32::E_INVALIDARG;  // no device set yet
    } else if (chain->framesWaiting > 0) {
      // The swap chain cycles through a few buffers, as the system's does.
      constexpr size_t kBuffers = 3;
      if (chain->surfaces.size() < kBuffers) {
        static const uint8_t pixels[4 * 4 * 4] = {};
        dx::ComPtr<dx::ID3D11Texture2D> texture;
        dx::ComPtr<dx::IDXGIResource> surface;
        if (win32::SUCCEEDED(dx::detail::MakeFilledTexture(chain->device.Get(),
                                                           dx::DXGI_FORMAT_B8G8R8A8_UNORM, 4, 4,
                                                           pixels, 16, texture.GetAddressOf())) &&
            win32::SUCCEEDED(texture.As(&surface)))
          chain->surfaces.push_back(surface);
      }
      if (chain->surfaces.empty()) {
        hr = win32::E_FAIL;
      } else {
        const auto& surface = chain->surfaces[chain->framesAcquired % chain->surfaces.size()];
        --chain->framesWaiting;
        ++chain->framesAcquired;
        out->MetaData = {};
        out->MetaData.Size = sizeof(IDDCX_METADATA);
        out->MetaData.PresentationFrameNumber = static_cast<UINT>(chain->framesAcquired);
        surface->AddRef();
        out->MetaData.pSurface = surface.Get();
        hr = win32::S_OK;
      }
    }
  }
  f.changed.notify_all();
  return call.Return(hr);
}

HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN swapChain) {
  ApiCall call("IddCxSwapChainFinishedProcessingFrame");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  auto& f = F();
  {
    std::lock_guard lock(f.mutex);
    auto chain = ChainOf(f, swapChain);
    if (!chain) return call.Return(win32::E_INVALIDARG);
    ++chain->framesFinished;
  }
  f.changed.notify_all();
  return call.Return(win32::S_OK);
}

// ---- The system's side: swap chains ----

namespace {

IDDCX_SWAPCHAIN AssignChain(IDDCX_MONITOR monitor, LUID luid, NTSTATUS* status) {
  auto& f = F();
  PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN assign;
  IDARG_IN_SETSWAPCHAIN in{};
  {
    std::lock_guard lock(f.mutex);
    if (!IsMonitor(f, monitor)) {
      if (status) *status = STATUS_INVALID_PARAMETER;
      return nullptr;
    }
    Object* chain = NewObject(f, "swapchain", Find(f, monitor), nullptr);
    chain->swapChain = std::make_shared<SwapChainData>();
    chain->swapChain->newFrame = win32::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    f.monitorStates[Find(f, monitor)].swapChain = reinterpret_cast<IDDCX_SWAPCHAIN>(chain);
    in = {reinterpret_cast<IDDCX_SWAPCHAIN>(chain), chain->swapChain->newFrame, luid};
    assign = f.deviceConfig.idd.EvtIddCxMonitorAssignSwapChain;
  }
  const NTSTATUS result = assign(monitor, &in);
  if (status) *status = result;
  return in.hSwapChain;
}

void Feed(IDDCX_SWAPCHAIN swapChain, int frames) {
  auto& f = F();
  HANDLE event = nullptr;
  {
    std::lock_guard lock(f.mutex);
    auto chain = ChainOf(f, swapChain);
    if (!chain) return;
    chain->framesWaiting += frames;
    event = chain->newFrame;
    // Signalled under the lock: the event is closed only under it.
    if (event) win32::SetEvent(event);
  }
  f.changed.notify_all();
}

LUID RenderAdapterLuid() {
  const auto adapters = dx::sim::Adapters();
  return adapters.empty() ? LUID{} : adapters.front().luid;
}

// Wired: the system assigns each arrived monitor a swap chain on the render adapter (again,
// at most every 250 ms, when the driver let its swap chain go) and presents one frame on it for
// each paint of the monitor's frame buffer since then, from any process.
void WiredSystemRun() {
  using Clock = std::chrono::steady_clock;
  struct Watched {
    IDDCX_SWAPCHAIN chain = nullptr;
    std::optional<Clock::time_point> assigned;
    win32::HMONITOR shown = nullptr;
    std::shared_ptr<win32::detail::FrameBuffer> frames;
    uint64_t seen = 0;
  };
  auto& f = F();
  std::map<const Object*, Watched> watched;
  for (;;) {
    std::vector<std::pair<Object*, sim::MonitorState>> arrived;
    {
      std::unique_lock lock(f.mutex);
      if (f.changed.wait_for(lock, std::chrono::milliseconds(5), [&] { return f.wiredStop; }))
        return;
      for (Object* m : f.monitors)
        if (f.monitorStates[m].arrived) arrived.emplace_back(m, f.monitorStates[m]);
    }
    std::erase_if(watched, [&](const auto& w) {
      return std::none_of(arrived.begin(), arrived.end(),
                          [&](const auto& a) { return a.first == w.first; });
    });
    std::optional<std::vector<win32::detail::MonitorRecord>> shown;
    for (auto& [m, state] : arrived) {
      Watched& w = watched[m];
      if (!shown) shown = win32::detail::CurrentMonitors();
      const auto connector = state.info.ConnectorIndex;  // clang 14 captures no binding
      const auto r = std::find_if(shown->begin(), shown->end(), [&](const auto& record) {
        return record.setup.virtualIndex && *record.setup.virtualIndex + 1 == connector;
      });
      if (r == shown->end()) continue;  // not shown yet
      if (r->handle != w.shown) {
        // A new frame buffer (the monitors changed) starts with no paints: all of its are new.
        const bool fresh = w.shown != nullptr;
        w.frames = win32::detail::FrameBuffer::Open(*r);
        w.shown = r->handle;
        w.seen = fresh || !w.frames ? 0 : w.frames->Paints();
      }
      if (!w.frames) continue;
      if (!state.swapChain) {
        const auto now = Clock::now();
        if (w.assigned && now - *w.assigned < std::chrono::milliseconds(250)) continue;
        w.assigned = now;
        // The paints before the assignment are not presented; those from now on are.
        w.seen = w.frames->Paints();
        std::lock_guard assigning(f.assignMutex);
        w.chain = AssignChain(state.handle, RenderAdapterLuid(), nullptr);
      } else {
        w.chain = state.swapChain;
      }
      if (!w.chain) continue;
      const uint64_t paints = w.frames->Paints();
      if (paints > w.seen) Feed(w.chain, static_cast<int>(paints - w.seen));
      w.seen = paints;
    }
  }
}

void StartWiredSystem() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (f.wiredThread.joinable()) return;
  f.wiredStop = false;
  f.wiredThread = std::thread(WiredSystemRun);
}

void StopWiredSystem() {
  auto& f = F();
  std::thread thread;
  {
    std::lock_guard lock(f.mutex);
    f.wiredStop = true;
    thread = std::move(f.wiredThread);
  }
  f.changed.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace

// ---- Control ----

namespace sim {

void SetWiredDisplay(bool wired) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  f.wiredDisplay = wired;
}

std::optional<AdapterCapsRecord> AdapterCaps() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return f.adapterCaps;
}

std::vector<Binding> Bindings() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return f.bindings;
}

namespace detail {
void Bind(std::vector<Binding> bindings) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  f.bindings = std::move(bindings);
}
}  // namespace detail

namespace {
DRIVER_OBJECT gDriverObject{};
DRIVER_EXTENSION gDriverExtension{};
WCHAR gRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\SimDriver";
UNICODE_STRING gRegistryString{sizeof(gRegistryPath) - 2, sizeof(gRegistryPath), gRegistryPath};
}  // namespace

namespace detail {
void ResetKernel();
void ResetDriverRuntime();
// The device of a port-class adapter (PortCls.cpp).
bool HasPnpDevice();
NTSTATUS AddPnpDevice(PDRIVER_OBJECT driverObject);
NTSTATUS SendPnp(PDRIVER_OBJECT driverObject, UCHAR minorFunction);
std::vector<std::string> TakeKernelLockViolations();
}  // namespace detail

namespace {
// A new driver (for devices of the hardware id) starts with clean checks.
void ResetChecks(const std::string& hardwareId) {
  detail::ResetKernel();
  detail::ResetDriverRuntime();
  detail::TakeKernelLockViolations();
  gDriverExtension = DRIVER_EXTENSION{&gDriverObject, nullptr};
  gDriverObject = DRIVER_OBJECT{&gDriverExtension, nullptr, {}};
  const LONGLONG loadedAt = KeQueryPerformanceCounter(nullptr).QuadPart;
  auto& f = F();
  std::lock_guard lock(f.mutex);
  f.hardwareId = hardwareId;
  f.doubleCompletions.clear();
  f.lockViolations.clear();
  f.lockNestings.clear();
  f.loadedAt = loadedAt;
  f.reads.clear();
  f.nextRead = 0;
  f.readRequests.clear();
}
}  // namespace

void ReserveDeviceName(std::u16string name) { ClaimDeviceName(name); }

DriverHost::DriverHost(DriverEntryFunction entry, std::string hardwareId)
    : hardwareId_(std::move(hardwareId)) {
  ResetChecks(hardwareId_);
  entryStatus_ = entry(&gDriverObject, &gRegistryString);
}

DriverHost::DriverHost(StubEntryFunction entry, std::string hardwareId)
    : hardwareId_(std::move(hardwareId)) {
  ResetChecks(hardwareId_);
  entryStatus_ = entry(nullptr, nullptr, &gDriverObject, &gRegistryString);
}

DriverHost::~DriverHost() {
  Remove();
  if (gDriverObject.DriverUnload)
    std::exchange(gDriverObject.DriverUnload, nullptr)(&gDriverObject);
  auto& f = F();
  Object* driver;
  {
    std::lock_guard lock(f.mutex);
    driver = f.driver;
  }
  if (driver) {
    if (f.driverConfig.EvtDriverUnload)
      f.driverConfig.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(driver));
    DeleteTree(driver);
  }
  std::lock_guard lock(f.mutex);
  for (auto& o : f.objects)
    if (o->swapChain && o->swapChain->newFrame)
      win32::CloseHandle(std::exchange(o->swapChain->newFrame, nullptr));
  f.objects.clear();
  f.freedRequests.clear();
  f.freedObjects.clear();
  f.live.Clear();
  f.lockEpoch.fetch_add(1, std::memory_order_release);
  f.spareBuffer.reset();
  f.spareBufferSize = 0;
  f.monitors.clear();
  f.monitorStates.clear();
  f.timers.clear();
  f.reads.clear();
  f.readRequests.clear();
  f.driverConfig = {};
  f.deviceConfig = {};
}

NTSTATUS DriverHost::AddDevice() {
  if (gDriverExtension.AddDevice) return detail::AddPnpDevice(&gDriverObject);
  auto& f = F();
  WDFDRIVER driver;
  PFN_WDF_DRIVER_DEVICE_ADD add;
  {
    std::lock_guard lock(f.mutex);
    if (!f.driver || f.device) return STATUS_INVALID_DEVICE_STATE;
    driver = reinterpret_cast<WDFDRIVER>(f.driver);
    add = f.driverConfig.EvtDriverDeviceAdd;
  }
  if (!add) return STATUS_INVALID_DEVICE_STATE;
  WDFDEVICE_INIT init{};
  const NTSTATUS status = add(driver, &init);
  if (!NT_SUCCESS(status)) {
    // The framework deletes a device whose add failed, running its cleanup.
    StopServing();
    Object* device;
    {
      std::lock_guard lock(f.mutex);
      device = f.device;
    }
    if (device) DeleteTree(device);
  }
  return status;
}

WDFDEVICE DriverHost::Device() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return reinterpret_cast<WDFDEVICE>(f.device);
}

namespace {
// The device and its power callbacks; false without a device.
bool PowerOf(WDFDEVICE* device, WDF_PNPPOWER_EVENT_CALLBACKS* power) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  if (!f.device) return false;
  *device = reinterpret_cast<WDFDEVICE>(f.device);
  *power = f.deviceConfig.power;
  return true;
}
}  // namespace

NTSTATUS DriverHost::Start() {
  if (detail::HasPnpDevice()) return Pnp(IRP_MN_START_DEVICE);
  WDFDEVICE device;
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  if (!PowerOf(&device, &power)) return STATUS_INVALID_DEVICE_STATE;
  if (power.EvtDevicePrepareHardware) {
    const NTSTATUS status = power.EvtDevicePrepareHardware(device, nullptr, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  if (power.EvtDeviceD0Entry) {
    const NTSTATUS status = power.EvtDeviceD0Entry(device, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) return status;
  }
  return power.EvtDeviceD0EntryPostInterruptsEnabled
             ? power.EvtDeviceD0EntryPostInterruptsEnabled(device, WdfPowerDeviceD3Final)
             : STATUS_SUCCESS;
}

NTSTATUS DriverHost::Stop() {
  if (detail::HasPnpDevice()) return Pnp(IRP_MN_STOP_DEVICE);
  WDFDEVICE device;
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  if (!PowerOf(&device, &power)) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS result = STATUS_SUCCESS;
  auto step = [&](NTSTATUS status) {
    if (NT_SUCCESS(result)) result = status;
  };
  if (power.EvtDeviceD0ExitPreInterruptsDisabled)
    step(power.EvtDeviceD0ExitPreInterruptsDisabled(device, WdfPowerDeviceD3Final));
  if (power.EvtDeviceD0Exit) step(power.EvtDeviceD0Exit(device, WdfPowerDeviceD3Final));
  if (power.EvtDeviceReleaseHardware) step(power.EvtDeviceReleaseHardware(device, nullptr));
  return result;
}

WDFFILEOBJECT DriverHost::OpenFile(HANDLE token, NTSTATUS* status) {
  NTSTATUS ignored;
  NTSTATUS& result = status ? *status : ignored;
  win32::sim::Identity identity = win32::detail::EffectiveIdentity();
  if (token) {
    const auto object = win32::detail::FindHandleAs<win32::detail::TokenObject>(token);
    if (!object) {
      result = STATUS_INVALID_HANDLE;
      return nullptr;
    }
    identity = object->identity;
  }
  return OpenFileAs(identity, result);
}

IoctlResult DriverHost::Ioctl(WDFFILEOBJECT file, ULONG code, const std::vector<uint8_t>& input,
                              size_t outCapacity) {
  return IoctlOn(file, code, input, outCapacity);
}

void DriverHost::CloseFile(WDFFILEOBJECT file) { CloseOn(file); }

}  // namespace sim

namespace {

WDFFILEOBJECT OpenFileAs(const win32::sim::Identity& identity, NTSTATUS& result) {
  auto& f = F();
  Object* file;
  WDF_FILEOBJECT_CONFIG config;
  WDFDEVICE device;
  {
    std::lock_guard lock(f.mutex);
    if (!f.device) {
      result = STATUS_INVALID_DEVICE_STATE;
      return nullptr;
    }
    if (!f.deviceConfig.sddl.empty()) {
      const auto dacl = ParseDacl(win32::detail::ToUtf8(f.deviceConfig.sddl));
      if (!dacl || !DaclAdmits(*dacl, identity)) {
        result = STATUS_ACCESS_DENIED;
        return nullptr;
      }
    }
    device = reinterpret_cast<WDFDEVICE>(f.device);
    config = f.deviceConfig.fileConfigured ? f.deviceConfig.file : WDF_FILEOBJECT_CONFIG{};
    file = NewObject(f, "file", f.device,
                     f.deviceConfig.fileAttributesSet ? &f.deviceConfig.fileAttributes : nullptr);
  }
  result = STATUS_SUCCESS;
  if (config.EvtDeviceFileCreate) {
    Object* create;
    {
      std::lock_guard lock(f.mutex);
      create = NewObject(
          f, "request", f.device,
          f.deviceConfig.requestAttributesSet ? &f.deviceConfig.requestAttributes : nullptr);
      create->request = std::make_shared<RequestData>();
      create->request->file = file;
    }
    config.EvtDeviceFileCreate(device, reinterpret_cast<WDFREQUEST>(create),
                               reinterpret_cast<WDFFILEOBJECT>(file));
    {
      std::lock_guard lock(f.mutex);
      result = create->request->completed ? create->request->status : STATUS_PENDING;
    }
    // Completed, the create request is gone; one the driver keeps stays its own.
    Retire(create);
    if (!NT_SUCCESS(result) || result == STATUS_PENDING) {
      DeleteTree(file);
      return nullptr;
    }
  }
  return reinterpret_cast<WDFFILEOBJECT>(file);
}

// Under the lock: the sender lets go of a request it has seen completed and deleted, and the
// request is freed; what leaves the freed ones for good goes to `gone`, to be destroyed without
// the lock.
void FreeRequestLocked(Framework& f, Object* request, std::list<std::unique_ptr<Object>>& gone) {
  if (!request->deleted || !request->request || !request->request->completed) return;
  f.freedRequests.splice(f.freedRequests.end(), f.objects, request->self);
  if (f.freedRequests.size() > 2 * kFreedRequestsKept)
    gone.splice(gone.end(), f.freedRequests, f.freedRequests.begin());
}

// The sender is done with a request: once completed it is deleted (as DeleteTree does) and
// freed. Under the lock already when nothing of the driver's runs for it (no children, no
// callbacks): true then; false when it needs Retire.
bool RetireQuietRequest(Framework& f, Object* request, std::list<std::unique_ptr<Object>>& gone) {
  if (request->deleted || !request->request || !request->request->completed ||
      !request->children.empty() || request->cleanup || request->destroy || request->onDelete)
    return false;
  request->deleted = true;
  f.live.Erase(request);
  DropContexts(request);
  if (request->parent) std::erase(request->parent->children, request);
  FreeRequestLocked(f, request, gone);
  return true;
}

// As RetireQuietRequest, with the driver's callbacks; a request that is not completed stays.
void Retire(Object* request) {
  auto& f = F();
  {
    std::lock_guard lock(f.mutex);
    if (!request->request || !request->request->completed) return;
  }
  DeleteTree(request);
  std::list<std::unique_ptr<Object>> gone;
  std::lock_guard lock(f.mutex);
  FreeRequestLocked(f, request, gone);
}

// Presents a new request to the queue on this thread (an internal one to the queue's internal
// device control callback).
void Present(const std::shared_ptr<QueueData>& queue, WDFQUEUE queueHandle, WDFREQUEST handle,
             size_t outputLength, size_t inputLength, ULONG code, bool internal) {
  auto& f = F();
  const auto callback =
      internal ? queue->config.EvtIoInternalDeviceControl : queue->config.EvtIoDeviceControl;
  switch (queue->config.DispatchType) {
    case WdfIoQueueDispatchManual: {
      std::lock_guard lock(f.mutex);
      queue->waiting.push_back(handle);
      break;
    }
    case WdfIoQueueDispatchSequential: {
      // The next request waits for this one; one the driver leaves pending does not block the
      // queue here (it is reported instead), so that a faulty driver fails its test, not hangs.
      std::lock_guard presenting(queue->presenting);
      if (callback) {
        callback(queueHandle, handle, outputLength, inputLength, code);
      } else {
        WdfRequestComplete(handle, STATUS_INVALID_DEVICE_REQUEST);
      }
      break;
    }
    default:
      if (callback) {
        callback(queueHandle, handle, outputLength, inputLength, code);
      } else {
        WdfRequestComplete(handle, STATUS_INVALID_DEVICE_REQUEST);
      }
  }
}

sim::IoctlResult IoctlOn(WDFFILEOBJECT file, ULONG code, const std::vector<uint8_t>& input,
                         size_t outCapacity) {
  using sim::IoctlResult;
  auto& f = F();
  Object* request;
  const RequestData* presented = nullptr;
  std::shared_ptr<QueueData> queue;
  WDFQUEUE queueHandle;
  Object* queueDevice;
  {
    std::lock_guard lock(f.mutex);
    Object* o = Find(f, file);
    if (!o || o->kind != "file") return {STATUS_INVALID_HANDLE};
    if (!f.defaultQueue) return {STATUS_INVALID_DEVICE_REQUEST};
    request = NewObject(
        f, "request", f.device,
        f.deviceConfig.requestAttributesSet ? &f.deviceConfig.requestAttributes : nullptr);
    if (!request->request) request->request = std::make_shared<RequestData>();
    RequestData* data = request->request.get();
    presented = data;
    data->code = code;
    data->bufferSize = std::max(input.size(), outCapacity);
    if (f.spareBuffer && f.spareBufferSize == data->bufferSize) {
      data->buffer = std::move(f.spareBuffer);
    } else {
      data->buffer.reset(new uint8_t[data->bufferSize]);
    }
    std::copy(input.begin(), input.end(), data->buffer.get());
    data->inputLength = input.size();
    data->outputLength = outCapacity;
    data->file = o;
    queue = f.defaultQueue->queue;
    queueHandle = reinterpret_cast<WDFQUEUE>(f.defaultQueue);
    queueDevice = f.defaultQueue->parent;
  }
  {
    Presenting presenting(request, presented, queueHandle, queueDevice);
    Present(queue, queueHandle, reinterpret_cast<WDFREQUEST>(request), outCapacity, input.size(),
            code, false);
  }
  IoctlResult result;
  std::list<std::unique_ptr<Object>> gone;
  {
    std::lock_guard lock(f.mutex);
    RequestData& r = *request->request;
    if (!r.completed) return result;
    result.status = r.status;
    result.information = r.information;
    const size_t copied = std::min<size_t>({r.information, outCapacity, r.bufferSize});
    result.output.assign(r.buffer.get(), r.buffer.get() + copied);
    f.spareBufferSize = r.bufferSize;
    f.spareBuffer = std::move(r.buffer);
    // A completed request is gone: a later completion of it shows as one of a stale handle.
    if (RetireQuietRequest(f, request, gone)) request = nullptr;
  }
  if (request) Retire(request);
  f.changed.notify_all();
  return result;
}

void CloseOn(WDFFILEOBJECT file) {
  auto& f = F();
  Object* o;
  WDF_FILEOBJECT_CONFIG config{};
  {
    std::lock_guard lock(f.mutex);
    o = Find(f, file);
    if (!o || o->kind != "file") return;
    if (f.deviceConfig.fileConfigured) config = f.deviceConfig.file;
  }
  if (config.EvtFileCleanup) config.EvtFileCleanup(file);
  if (config.EvtFileClose) config.EvtFileClose(file);
  DeleteTree(o);
}

}  // namespace

namespace sim {

CapabilityAnswer DriverHost::QueryUsbCapability(const GUID& capability) {
  auto& f = F();
  PFN_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY query;
  WDFDEVICE device;
  {
    std::lock_guard lock(f.mutex);
    if (!f.device || !f.udecxAdded) return {STATUS_INVALID_DEVICE_STATE};
    query = f.udecx.EvtUdecxWdfDeviceQueryUsbCapability;
    device = reinterpret_cast<WDFDEVICE>(f.device);
  }
  // A length the driver must overwrite, so that one it leaves alone shows.
  CapabilityAnswer answer{STATUS_SUCCESS, 0xFFFFFFFF};
  answer.status = query(device, &capability, 0, nullptr, &answer.resultLength);
  return answer;
}

std::vector<std::string> DriverHost::UncompletedRequests() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  std::vector<std::string> open;
  // A request deleted with its device while still uncompleted counts too: the system would
  // wait for it forever.
  for (const auto& o : f.objects) {
    if (!o->request || o->request->completed) continue;
    char text[64];
    std::snprintf(text, sizeof text, "code 0x%x", o->request->code);
    open.push_back(text);
  }
  return open;
}

std::vector<std::string> DriverHost::DoubleCompletions() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return f.doubleCompletions;
}

std::vector<std::string> DriverHost::LockOrderViolations() {
  auto kernel = detail::TakeKernelLockViolations();
  auto& f = F();
  std::lock_guard lock(f.mutex);
  f.lockViolations.insert(f.lockViolations.end(), kernel.begin(), kernel.end());
  return f.lockViolations;
}

std::u16string DriverHost::DeviceName() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return f.deviceName;
}

std::u16string DriverHost::DeviceSddl() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return f.device ? f.deviceConfig.sddl : std::u16string();
}

std::vector<std::string> DriverHost::DeviceInterfaces() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return f.interfaces;
}

bool DriverHost::IsFilter() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  return f.device && f.deviceConfig.filter;
}

namespace {

// Sends an internal request down to the device's default queue; the request's data (and, when
// asked, the request), or null without a device (or default queue).
std::shared_ptr<RequestData> SendInternal(const InternalRequest& in, NTSTATUS& refused,
                                          Object** sent = nullptr) {
  auto& f = F();
  Object* request;
  std::shared_ptr<QueueData> queue;
  WDFQUEUE queueHandle;
  std::shared_ptr<RequestData> data = std::make_shared<RequestData>();
  {
    std::lock_guard lock(f.mutex);
    if (!f.device || !f.defaultQueue) {
      refused = f.device ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_DEVICE_STATE;
      return nullptr;
    }
    request = NewObject(
        f, "request", f.device,
        f.deviceConfig.requestAttributesSet ? &f.deviceConfig.requestAttributes : nullptr);
    data->code = in.code;
    data->internal = true;
    data->inputLength = in.inputLength;
    data->outputLength = in.outputLength;
    data->type3Input = in.value;
    if (in.packet) {
      // The class's transfer packet, over a report buffer of its own.
      data->report = in.report;
      data->userBuffer = std::make_unique<uint8_t[]>(sizeof(HID_XFER_PACKET));
      HID_XFER_PACKET packet{data->report.empty() ? nullptr : data->report.data(),
                             static_cast<ULONG>(data->report.size()), in.reportId};
      std::memcpy(data->userBuffer.get(), &packet, sizeof packet);
    } else if (in.outputLength) {
      data->userBuffer = std::make_unique<uint8_t[]>(in.outputLength);
    }
    data->irp.UserBuffer = data->userBuffer.get();
    request->request = data;
    queue = f.defaultQueue->queue;
    queueHandle = reinterpret_cast<WDFQUEUE>(f.defaultQueue);
  }
  Present(queue, queueHandle, reinterpret_cast<WDFREQUEST>(request), in.outputLength,
          in.inputLength, in.code, true);
  if (sent) *sent = request;
  return data;
}

// What the class gets back: the status and information and, for a transfer packet, its report
// buffer, else the output buffer as far as the information says.
IoctlResult ResultOf(const RequestData& r, bool packet) {
  IoctlResult result;
  if (!r.completed) return result;
  result.status = r.status;
  result.information = r.information;
  if (packet) {
    result.output = r.report;
  } else if (r.userBuffer) {
    const size_t copied = std::min<size_t>(r.information, r.outputLength);
    result.output.assign(r.userBuffer.get(), r.userBuffer.get() + copied);
  }
  return result;
}

}  // namespace

IoctlResult DriverHost::InternalIoctl(const InternalRequest& request) {
  NTSTATUS refused = STATUS_SUCCESS;
  Object* sent = nullptr;
  const auto data = SendInternal(request, refused, &sent);
  if (!data) return {refused};
  auto& f = F();
  IoctlResult result;
  {
    std::lock_guard lock(f.mutex);
    result = ResultOf(*data, request.packet);
  }
  // Completed, the request is gone as one of DeviceIoControl's is.
  Retire(sent);
  return result;
}

namespace {

// Under the lock, at the class's next call: the requests of reads found completed go, as a
// completed DeviceIoControl's does once its sender has the result (which stays in `reads`);
// those the driver has callbacks for are left in `withCallbacks`, for Retire without the lock.
void ReleaseCompletedReads(Framework& f, std::vector<Object*>& withCallbacks,
                           std::list<std::unique_ptr<Object>>& gone) {
  std::erase_if(f.readRequests, [&](Object* request) {
    if (!request->request || !request->request->completed) return false;
    if (!RetireQuietRequest(f, request, gone)) withCallbacks.push_back(request);
    return true;
  });
}

}  // namespace

size_t DriverHost::ReadReport(size_t capacity) {
  auto& f = F();
  {
    std::vector<Object*> withCallbacks;
    std::list<std::unique_ptr<Object>> gone;
    {
      std::lock_guard lock(f.mutex);
      ReleaseCompletedReads(f, withCallbacks, gone);
    }
    for (Object* request : withCallbacks) Retire(request);
  }
  NTSTATUS refused = STATUS_SUCCESS;
  InternalRequest read;
  read.code = IOCTL_HID_READ_REPORT;
  read.outputLength = capacity;
  Object* sent = nullptr;
  auto data = SendInternal(read, refused, &sent);
  if (!data) {
    data = std::make_shared<RequestData>();
    data->completed = true;
    data->status = refused;
  }
  std::lock_guard lock(f.mutex);
  const size_t number = f.nextRead++;
  f.reads.emplace(number, std::move(data));
  if (sent) f.readRequests.push_back(sent);
  return number;
}

std::vector<IoctlResult> DriverHost::Reads() {
  auto& f = F();
  std::vector<IoctlResult> reads;
  std::vector<Object*> withCallbacks;
  std::list<std::unique_ptr<Object>> gone;
  {
    std::lock_guard lock(f.mutex);
    for (const auto& [number, r] : f.reads) reads.push_back(ResultOf(*r, false));
    ReleaseCompletedReads(f, withCallbacks, gone);
  }
  for (Object* request : withCallbacks) Retire(request);
  return reads;
}

IoctlResult DriverHost::TakeRead(size_t number) {
  auto& f = F();
  IoctlResult result;
  std::vector<Object*> withCallbacks;
  std::list<std::unique_ptr<Object>> gone;
  {
    std::lock_guard lock(f.mutex);
    const auto it = f.reads.find(number);
    if (it == f.reads.end()) {
      result.status = STATUS_INVALID_PARAMETER;
      return result;
    }
    result = ResultOf(*it->second, false);
    if (result.status != STATUS_PENDING) f.reads.erase(it);
    ReleaseCompletedReads(f, withCallbacks, gone);
  }
  for (Object* request : withCallbacks) Retire(request);
  return result;
}

NTSTATUS DriverHost::Pnp(UCHAR minorFunction) {
  return detail::SendPnp(&gDriverObject, minorFunction);
}

void DriverHost::Remove() {
  if (detail::HasPnpDevice()) Pnp(IRP_MN_REMOVE_DEVICE);
  StopWiredSystem();
  auto& f = F();
  Object* device;
  std::vector<IDDCX_MONITOR> assigned;
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign;
  bool wired = false;
  {
    std::lock_guard lock(f.mutex);
    device = f.device;
    if (!device) return;
    for (Object* m : f.monitors)
      if (f.monitorStates[m].swapChain) assigned.push_back(reinterpret_cast<IDDCX_MONITOR>(m));
    unassign = f.deviceConfig.idd.EvtIddCxMonitorUnassignSwapChain;
    wired = f.wiredDisplay;
  }
  if (unassign)
    for (IDDCX_MONITOR m : assigned) unassign(m);
  StopServing();
  DeleteTree(device);
  if (wired) HideMonitors({}, true);
}

NTSTATUS DriverHost::FinishAdapterInit(NTSTATUS status) {
  auto& f = F();
  IDDCX_ADAPTER adapter;
  PFN_IDD_CX_ADAPTER_INIT_FINISHED finished;
  {
    std::lock_guard lock(f.mutex);
    if (!f.adapter) return STATUS_INVALID_DEVICE_STATE;
    adapter = reinterpret_cast<IDDCX_ADAPTER>(f.adapter);
    finished = f.deviceConfig.idd.EvtIddCxAdapterInitFinished;
  }
  const IDARG_IN_ADAPTER_INIT_FINISHED in{status};
  return finished(adapter, &in);
}

NTSTATUS DriverHost::CommitModes() {
  auto& f = F();
  IDDCX_ADAPTER adapter;
  PFN_IDD_CX_ADAPTER_COMMIT_MODES commit;
  {
    std::lock_guard lock(f.mutex);
    if (!f.adapter) return STATUS_INVALID_DEVICE_STATE;
    adapter = reinterpret_cast<IDDCX_ADAPTER>(f.adapter);
    commit = f.deviceConfig.idd.EvtIddCxAdapterCommitModes;
  }
  const IDARG_IN_COMMITMODES in{0, nullptr};
  return commit(adapter, &in);
}

std::vector<MonitorState> DriverHost::Monitors() {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  std::vector<MonitorState> out;
  for (Object* m : f.monitors) out.push_back(f.monitorStates[m]);
  return out;
}

DefaultModesAnswer DriverHost::GetDefaultModes(IDDCX_MONITOR monitor, UINT capacity) {
  auto& f = F();
  PFN_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES query;
  {
    std::lock_guard lock(f.mutex);
    if (!IsMonitor(f, monitor)) return {STATUS_INVALID_PARAMETER};
    query = f.deviceConfig.idd.EvtIddCxMonitorGetDefaultDescriptionModes;
  }
  DefaultModesAnswer answer;
  answer.buffer.assign(capacity, IDDCX_MONITOR_MODE{});
  const IDARG_IN_GETDEFAULTDESCRIPTIONMODES in{capacity, capacity ? answer.buffer.data() : nullptr};
  IDARG_OUT_GETDEFAULTDESCRIPTIONMODES out{};
  answer.status = query(monitor, &in, &out);
  answer.count = out.DefaultMonitorModeBufferOutputCount;
  answer.preferred = out.PreferredMonitorModeIdx;
  return answer;
}

TargetModesAnswer DriverHost::QueryTargetModes(IDDCX_MONITOR monitor, UINT capacity) {
  auto& f = F();
  PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES query;
  {
    std::lock_guard lock(f.mutex);
    if (!IsMonitor(f, monitor)) return {STATUS_INVALID_PARAMETER};
    query = f.deviceConfig.idd.EvtIddCxMonitorQueryTargetModes;
  }
  TargetModesAnswer answer;
  answer.buffer.assign(capacity, IDDCX_TARGET_MODE{});
  IDARG_IN_QUERYTARGETMODES in{};
  in.MonitorDescription.Size = sizeof(IDDCX_MONITOR_DESCRIPTION);
  in.TargetModeBufferInputCount = capacity;
  in.pTargetModes = capacity ? answer.buffer.data() : nullptr;
  IDARG_OUT_QUERYTARGETMODES out{};
  answer.status = query(monitor, &in, &out);
  answer.count = out.TargetModeBufferOutputCount;
  return answer;
}

IDDCX_SWAPCHAIN DriverHost::AssignSwapChain(IDDCX_MONITOR monitor, LUID luid, NTSTATUS* status) {
  return AssignChain(monitor, luid, status);
}

NTSTATUS DriverHost::UnassignSwapChain(IDDCX_MONITOR monitor) {
  auto& f = F();
  PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign;
  {
    std::lock_guard lock(f.mutex);
    if (!IsMonitor(f, monitor)) return STATUS_INVALID_PARAMETER;
    f.monitorStates[Find(f, monitor)].swapChain = nullptr;
    unassign = f.deviceConfig.idd.EvtIddCxMonitorUnassignSwapChain;
  }
  return unassign(monitor);
}

void DriverHost::FeedSwapChain(IDDCX_SWAPCHAIN swapChain, int frames) { Feed(swapChain, frames); }

void DriverHost::FailSwapChain(IDDCX_SWAPCHAIN swapChain, HRESULT hr) {
  auto& f = F();
  {
    std::lock_guard lock(f.mutex);
    auto chain = ChainOf(f, swapChain);
    if (!chain) return;
    chain->failure = hr;
    if (chain->newFrame) win32::SetEvent(chain->newFrame);
  }
  f.changed.notify_all();
}

namespace {
SwapChainState StateOf(const Object& o) {
  const SwapChainData& c = *o.swapChain;
  SwapChainState s;
  s.deleted = c.deleted;
  s.deviceSet = c.deviceSet;
  s.deviceLuid = c.deviceLuid;
  s.acquireCalls = c.acquireCalls;
  s.framesAcquired = c.framesAcquired;
  s.framesFinished = c.framesFinished;
  s.framesWaiting = c.framesWaiting;
  for (const auto& surface : c.surfaces) {
    surface->AddRef();
    if (surface->Release() > 1) ++s.surfacesAlive;
  }
  return s;
}
const Object* AnyChain(Framework& f, IDDCX_SWAPCHAIN handle) {
  // Deleted swap chains stay readable: the object is kept until the host unloads.
  for (const auto& o : f.objects)
    if (o.get() == static_cast<const void*>(handle) && o->swapChain) return o.get();
  return nullptr;
}
}  // namespace

SwapChainState DriverHost::SwapChain(IDDCX_SWAPCHAIN swapChain) {
  auto& f = F();
  std::lock_guard lock(f.mutex);
  const Object* o = AnyChain(f, swapChain);
  return o ? StateOf(*o) : SwapChainState{};
}

bool DriverHost::WaitSwapChain(IDDCX_SWAPCHAIN swapChain,
                               const std::function<bool(const SwapChainState&)>& done,
                               std::chrono::milliseconds timeout) {
  auto& f = F();
  std::unique_lock lock(f.mutex);
  return f.changed.wait_for(lock, timeout, [&] {
    const Object* o = AnyChain(f, swapChain);
    return o && done(StateOf(*o));
  });
}

}  // namespace sim
}  // namespace wdk
