#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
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
#include "wdk/WdkSim.h"
#include "win32/DisplaySim.h"
#include "win32/Handles.h"
#include "win32/Sync.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"

namespace wdk {

struct DRIVER_OBJECT {
  int unused;
};

struct WDFDEVICE_INIT {
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  IDD_CX_CLIENT_CONFIG idd;
  bool iddConfigured;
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

struct Object {
  std::string kind;
  Object* parent = nullptr;
  std::vector<Object*> children;
  std::vector<std::pair<const WDF_OBJECT_CONTEXT_TYPE_INFO*, std::unique_ptr<std::byte[]>>>
      contexts;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  bool deleted = false;
  std::shared_ptr<SwapChainData> swapChain;  // for a swap chain
};

struct Framework {
  std::mutex mutex;
  std::condition_variable changed;
  // Objects are never freed while a host is loaded, so a stale handle never names a new object.
  std::vector<std::unique_ptr<Object>> objects;
  std::set<const void*> live;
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

// Under the lock.
Object* Find(Framework& f, const void* handle) {
  return f.live.count(handle) ? static_cast<Object*>(const_cast<void*>(handle)) : nullptr;
}

// A new object under the lock; false when the attributes are malformed.
Object* NewObject(Framework& f, std::string kind, Object* parent,
                  const WDF_OBJECT_ATTRIBUTES* attributes) {
  auto object = std::make_unique<Object>();
  object->kind = std::move(kind);
  object->parent = parent;
  if (attributes) {
    object->cleanup = attributes->EvtCleanupCallback;
    object->destroy = attributes->EvtDestroyCallback;
    if (const auto* type = attributes->ContextTypeInfo) {
      const size_t size = std::max(type->ContextSize, attributes->ContextSizeOverride);
      auto block = std::make_unique<std::byte[]>(size);
      std::memset(block.get(), 0, size);
      object->contexts.emplace_back(type, std::move(block));
    }
  }
  Object* raw = object.get();
  f.objects.push_back(std::move(object));
  f.live.insert(raw);
  if (parent) parent->children.push_back(raw);
  return raw;
}

bool AttributesValid(const WDF_OBJECT_ATTRIBUTES* attributes) {
  return !attributes || attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES);
}

// Deletes the object and its children, children first; callbacks run without the lock.
void DeleteTree(Object* object) {
  auto& f = F();
  std::vector<Object*> children;
  {
    std::lock_guard lock(f.mutex);
    if (object->deleted) return;
    object->deleted = true;  // a second delete from a callback is ignored
    children = object->children;
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) DeleteTree(*it);
  if (object->cleanup) object->cleanup(object);
  if (object->destroy) object->destroy(object);
  HANDLE event = nullptr;
  std::vector<dx::ComPtr<dx::IDXGIResource>> surfaces;
  {
    std::lock_guard lock(f.mutex);
    f.live.erase(object);
    object->contexts.clear();
    if (object->parent) std::erase(object->parent->children, object);
    if (object == f.device) f.device = nullptr;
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
  }
  if (event) win32::CloseHandle(event);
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
  for (auto& [t, block] : o->contexts)
    if (t == type || (t->ContextName && type->ContextName &&
                      std::strcmp(t->ContextName, type->ContextName) == 0))
      return block.get();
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
  o->contexts.emplace_back(type, std::move(block));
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
  f.device = NewObject(f, "device", f.driver, attributes);
  f.deviceConfig = **deviceInit;
  f.iddInitialized = false;
  *deviceInit = nullptr;
  *device = reinterpret_cast<WDFDEVICE>(f.device);
  return call.Return(STATUS_SUCCESS);
}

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
  std::vector<win32::sim::MonitorSetup> setups;
  win32::LONG right = 0;
  for (const auto& m : win32::sim::DisplaySystem()) {
    if (m.setup.virtualIndex && *m.setup.virtualIndex + 1 == connector) continue;
    setups.push_back(m.setup);
    right = std::max(right, m.setup.x + m.setup.width);
  }
  win32::sim::MonitorSetup added;
  added.x = right;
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
  setups.push_back(added);
  win32::sim::SetMonitors(setups);
  SyncOutputs();
}

// Takes the monitors of the connectors off the display system (all of the driver's: none given).
void HideMonitors(const std::vector<UINT>& connectors, bool all) {
  std::vector<win32::sim::MonitorSetup> setups;
  bool changed = false;
  for (const auto& m : win32::sim::DisplaySystem()) {
    const bool ours =
        m.setup.virtualIndex && (all || std::find(connectors.begin(), connectors.end(),
                                                  *m.setup.virtualIndex + 1) != connectors.end());
    if (ours)
      changed = true;
    else
      setups.push_back(m.setup);
  }
  if (!changed) return;
  win32::sim::SetMonitors(setups);
  SyncOutputs();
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
      const auto r = std::find_if(shown->begin(), shown->end(), [&](const auto& record) {
        return record.setup.virtualIndex &&
               *record.setup.virtualIndex + 1 == state.info.ConnectorIndex;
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
WCHAR gRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\SimDriver";
UNICODE_STRING gRegistryString{sizeof(gRegistryPath) - 2, sizeof(gRegistryPath), gRegistryPath};
}  // namespace

DriverHost::DriverHost(DriverEntryFunction entry, std::string hardwareId)
    : hardwareId_(std::move(hardwareId)) {
  entryStatus_ = entry(&gDriverObject, &gRegistryString);
}

DriverHost::DriverHost(StubEntryFunction entry, std::string hardwareId)
    : hardwareId_(std::move(hardwareId)) {
  entryStatus_ = entry(nullptr, nullptr, &gDriverObject, &gRegistryString);
}

DriverHost::~DriverHost() {
  Remove();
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
  f.live.clear();
  f.monitors.clear();
  f.monitorStates.clear();
  f.driverConfig = {};
  f.deviceConfig = {};
}

NTSTATUS DriverHost::AddDevice() {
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
  return add(driver, &init);
}

NTSTATUS DriverHost::Start() {
  auto& f = F();
  WDFDEVICE device;
  PFN_WDF_DEVICE_D0_ENTRY d0;
  {
    std::lock_guard lock(f.mutex);
    if (!f.device) return STATUS_INVALID_DEVICE_STATE;
    device = reinterpret_cast<WDFDEVICE>(f.device);
    d0 = f.deviceConfig.power.EvtDeviceD0Entry;
  }
  return d0 ? d0(device, WdfPowerDeviceD3Final) : STATUS_SUCCESS;
}

void DriverHost::Remove() {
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
