/*
 * Brings up the adapter of an indirect display driver and makes, lists and departs its monitors by
 * uid. Entering D0 starts the adapter and keeps the object that monitor creation needs later; the
 * settings manager then calls in on its own thread. A new monitor goes through object, settings
 * record, context pointer, arrival and list in that order, so a listed monitor has arrived.
 * Contexts on the WDF objects lead from framework handles back to the C++ objects, and
 * monitorsMutex_ guards the list.
 */
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectDeviceAdapter.h"

#include <algorithm>
#include <limits>

#include "win32/Rpc.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"

namespace {

// WDF runs this when a monitor object is deleted. It only cuts the link: the C++ monitor belongs
// to the adapter's list and is freed there.
void MonitorObjectCleanup(wdk::WDFOBJECT object) {
  if (auto* context = WdfObjectGet_IndirectMonitorContextWrapper(object))
    context->monitor = nullptr;
}

}  // namespace

// WDF zeroes a new context, so this also gives null between the object's creation and the moment
// CreateNewMonitor stores the pointer.
ZarnIndirectMonitor* MonitorOfObject(wdk::WDFOBJECT monitorObject) {
  auto* context = WdfObjectGet_IndirectMonitorContextWrapper(monitorObject);
  return context ? context->monitor : nullptr;
}

ZarnIndirectDeviceAdapter* AdapterOfObject(wdk::WDFOBJECT object) {
  auto* context = WdfObjectGet_IndirectDeviceContextWrapper(object);
  return context ? context->adapter : nullptr;
}

ZarnIndirectDeviceAdapter::ZarnIndirectDeviceAdapter(wdk::WDFDEVICE device) : device_(device) {
  settings_.SetAdapter(this);
}

ZarnIndirectDeviceAdapter::~ZarnIndirectDeviceAdapter() {
  ZVD_INFO("ZarnIndirectDeviceAdapter::~ZarnIndirectDeviceAdapter", "Destroying adapter");
  settings_.Stop();
  // The settings thread has ended: nothing adds to the list any more. The monitors still listed
  // go with the adapter; their objects' contexts are cleared first.
  std::vector<std::unique_ptr<ZarnIndirectMonitor>> monitors;
  {
    // The list is swapped out under the lock but emptied after it, so the monitors' destructors,
    // which end swap-chain threads, run without the mutex held.
    std::lock_guard lock(monitorsMutex_);
    monitors.swap(monitors_);
  }
  monitors.clear();
}

// Describes the adapter to IddCx and starts its initialisation. On failure adapter_ stays null,
// and no monitor can be created without it.
void ZarnIndirectDeviceAdapter::OnDeviceD0Entry() {
  constexpr const char* kFunction = "ZarnIndirectDeviceAdapter::OnDeviceD0Entry";
  wdk::IDDCX_ENDPOINT_VERSION version{};
  version.Size = sizeof(version);
  version.MajorVer = 1;
  version.MinorVer = 0;
  version.Build = 0;
  version.SKU = 0;

  wdk::IDDCX_ADAPTER_CAPS caps{};
  caps.Size = sizeof(caps);
  caps.Flags = 0;
  // The largest signed 64-bit value, so the pipeline rate puts no practical limit on the modes in
  // use together.
  caps.MaxDisplayPipelineRate = static_cast<wdk::UINT64>(std::numeric_limits<int64_t>::max());
  caps.MaxMonitorsSupported = kMaxMonitorsSupported;
  caps.EndPointDiagnostics.Size = sizeof(caps.EndPointDiagnostics);
  caps.EndPointDiagnostics.TransmissionType = wdk::IDDCX_TRANSMISSION_TYPE_WIRED_OTHER;
  caps.EndPointDiagnostics.pEndPointFriendlyName = kVirtualMonitorDeviceString;
  caps.EndPointDiagnostics.pEndPointModelName = kVirtualMonitorDeviceString;
  caps.EndPointDiagnostics.pEndPointManufacturerName = kAdapterManufacturerName;
  // Hardware and firmware share the one 1.0 version. The caps only point at this local, so it must
  // live until the init call returns.
  caps.EndPointDiagnostics.pHardwareVersion = &version;
  caps.EndPointDiagnostics.pFirmwareVersion = &version;
  caps.EndPointDiagnostics.GammaSupport = wdk::IDDCX_FEATURE_IMPLEMENTATION_NONE;
  // Zero asks for no repeated frames once the desktop stops changing.
  caps.StaticDesktopReencodeFrameCount = 0;

  wdk::WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectDeviceContextWrapper);
  wdk::IDARG_IN_ADAPTER_INIT in{device_, &caps, &attributes};
  wdk::IDARG_OUT_ADAPTER_INIT out{};
  // The initialisation finishes asynchronously: success here means it was started, and the adapter
  // object is already handed out.
  const wdk::NTSTATUS status = wdk::IddCxAdapterInitAsync(&in, &out);
  if (!wdk::NT_SUCCESS(status)) {
    ZVD_ERROR(kFunction, "Failed to initialize adapter {}", status);
    return;
  }
  adapter_ = out.AdapterObject;
  if (auto* context = WdfObjectGet_IndirectDeviceContextWrapper(adapter_)) context->adapter = this;
  ZVD_TRACE(kFunction, "Adapter intialized successfully");
}

// There is no display hardware to program, so each commit is simply accepted; frames start to flow
// when a swap chain is assigned to a monitor.
wdk::NTSTATUS ZarnIndirectDeviceAdapter::OnAdapterCommitModes() {
  ZVD_TRACE("ZarnIndirectDeviceAdapter::OnAdapterCommitModes", "Committing modes");
  return wdk::STATUS_SUCCESS;
}

// A failure at any step leaves the uid unlisted, so HasMonitor goes on answering false for it. An
// existing monitor of the same uid is not looked for here; that is the caller's check.
void ZarnIndirectDeviceAdapter::CreateNewMonitor(uint32_t uid) {
  constexpr const char* kFunction = "ZarnIndirectDeviceAdapter::CreateNewMonitor";
  ZVD_INFO(kFunction, "Creating monitor {}", uid);
  wdk::IDDCX_MONITOR_INFO info{};
  info.Size = sizeof(info);
  info.MonitorType = wdk::DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  // The uid is the connector: the same uid comes back on the same connector.
  info.ConnectorIndex = uid;
  info.MonitorDescription.Size = sizeof(info.MonitorDescription);
  info.MonitorDescription.Type = wdk::IDDCX_MONITOR_DESCRIPTION_TYPE_EDID;
  // An EDID description of no bytes declares a monitor without an EDID, so the system asks the
  // driver for its default modes, which OnMonitorGetDefaultModes answers.
  info.MonitorDescription.DataSize = 0;
  info.MonitorDescription.pData = nullptr;
  // A fresh id each time: a uid that returns keeps its connector but gets a new container.
  win32::CoCreateGuid(&info.MonitorContainerId);

  wdk::WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectMonitorContextWrapper);
  attributes.EvtCleanupCallback = &MonitorObjectCleanup;
  wdk::IDARG_IN_MONITORCREATE create{&attributes, &info};
  wdk::IDARG_OUT_MONITORCREATE created{};
  wdk::NTSTATUS status = wdk::IddCxMonitorCreate(adapter_, &create, &created);
  if (!wdk::NT_SUCCESS(status)) {
    ZVD_ERROR(kFunction, "IddCxMonitorCreate failed: {:x}", status);
    return;
  }
  std::optional<RuntimeMonitorEntry> entry = settings_.FindMonitorSettings(uid);
  if (!entry) {
    // Only live uids are asked for; a record replaced meanwhile leaves the monitor unborn.
    ZVD_ERROR(kFunction, "Settings not found for monitor: {}", uid);
    // The object has not arrived yet, so it is deleted rather than departed.
    wdk::WdfObjectDelete(created.MonitorObject);
    return;
  }
  auto monitor = std::make_unique<ZarnIndirectMonitor>(created.MonitorObject, uid, *entry);
  // The pointer is set before the arrival, because the arrival makes the system ask for modes and
  // those callbacks find the monitor through this context.
  if (auto* context = WdfObjectGet_IndirectMonitorContextWrapper(created.MonitorObject))
    context->monitor = monitor.get();
  wdk::IDARG_OUT_MONITORARRIVAL arrival{};
  status = wdk::IddCxMonitorArrival(created.MonitorObject, &arrival);
  if (!wdk::NT_SUCCESS(status)) {
    ZVD_ERROR(kFunction, "IddCxMonitorArrival failed: {:x}", status);
    // Never listed: the object no longer points at it before it goes.
    if (auto* context = WdfObjectGet_IndirectMonitorContextWrapper(created.MonitorObject))
      context->monitor = nullptr;
    return;
  }
  {
    std::lock_guard lock(monitorsMutex_);
    monitors_.push_back(std::move(monitor));
  }
  ZVD_INFO(kFunction, "Monitor created successfully: {}", uid);
}

// True means the monitor has departed and its C++ object is destroyed.
bool ZarnIndirectDeviceAdapter::UnplugMonitor(uint32_t uid) {
  constexpr const char* kFunction = "ZarnIndirectDeviceAdapter::UnplugMonitor";
  ZarnIndirectMonitor* monitor = nullptr;
  {
    // The lock covers the search only, not the departure call. The bare pointer stays good because
    // monitors are erased only here, on the settings thread, and the destructor stops that thread
    // before it touches the list.
    std::lock_guard lock(monitorsMutex_);
    auto it = std::find_if(monitors_.begin(), monitors_.end(),
                           [uid](const auto& m) { return m->Uid() == uid; });
    if (it != monitors_.end()) monitor = it->get();
  }
  if (!monitor) {
    ZVD_ERROR(kFunction, "Monitor not found: {}", uid);
    return false;
  }
  ZVD_TRACE(kFunction, "Unplugging monitor {}", uid);
  const wdk::NTSTATUS status = wdk::IddCxMonitorDeparture(monitor->Handle());
  ZVD_INFO(kFunction, "IddCxMonitorDeparture for UID {} returned {:#x}", uid,
           static_cast<uint32_t>(status));
  // Stricter than NT_SUCCESS: a status other than STATUS_SUCCESS counts as a failure. The monitor
  // then stays listed, and a later call can try again.
  if (status != wdk::STATUS_SUCCESS) {
    ZVD_ERROR(kFunction, "Failed to unplug monitor UID {}; keeping it", uid);
    return false;
  }
  // The departed object's cleanup has cleared its context: no callback finds the monitor now.
  std::lock_guard lock(monitorsMutex_);
  // Searched afresh by address, as an iterator from the first search may not outlast the time
  // without the lock.
  auto it = std::find_if(monitors_.begin(), monitors_.end(),
                         [monitor](const auto& m) { return m.get() == monitor; });
  if (it != monitors_.end()) monitors_.erase(it);
  return true;
}

bool ZarnIndirectDeviceAdapter::HasMonitor(uint32_t uid) {
  std::lock_guard lock(monitorsMutex_);
  return std::any_of(monitors_.begin(), monitors_.end(),
                     [uid](const auto& m) { return m->Uid() == uid; });
}

// Holds the lock to the end, so the monitor cannot be erased during its update. The mutex is not
// recursive: nothing called from here may come back to a method that takes it.
void ZarnIndirectDeviceAdapter::UpdateModes(uint32_t uid) {
  constexpr const char* kFunction = "ZarnIndirectDeviceAdapter::UpdateModes";
  ZVD_TRACE(kFunction, "Updating modes called for monitor {}", uid);
  std::lock_guard lock(monitorsMutex_);
  auto it = std::find_if(monitors_.begin(), monitors_.end(),
                         [uid](const auto& m) { return m->Uid() == uid; });
  if (it == monitors_.end()) {
    ZVD_ERROR(kFunction, "Monitor not found: {}", uid);
    return;
  }
  if (std::optional<RuntimeMonitorEntry> entry = settings_.FindMonitorSettings(uid))
    (*it)->UpdateMonitorInfo(*entry);
  else
    ZVD_ERROR(kFunction, "Settings not found for monitor: {}", uid);
}
