/*
 * Runs ZarnIndirectMonitor objects under a minimal WDF and IddCx driver. TestDriverEntry registers
 * DeviceAdd, which sets the callbacks; powering up the device starts the adapter, and
 * AdapterInitFinished then makes one monitor per entry of the shared list gEntries. Each monitor
 * object keeps a pointer to its ZarnIndirectMonitor in its context, and the mode and swap-chain
 * callbacks reach it through Route. The list must therefore be filled before the adapter finishes
 * starting, which LoadDriver takes care of.
 */
#include "zarn/drivers/win/virtualdisplay/Driver/testing/TestDriver.h"

#include <cstring>

// The framework zeroes a new object's context, so the pointer is null until AdapterInitFinished
// stores the monitor that MonitorCleanup later deletes.
struct TestMonitorContext {
  ZarnIndirectMonitor* monitor;
};
WDF_DECLARE_CONTEXT_TYPE(TestMonitorContext)

namespace {

using namespace wdk;

std::vector<RuntimeMonitorEntry> gEntries;

ZarnIndirectMonitor* Route(WDFOBJECT object) {
  return WdfObjectGet_TestMonitorContext(object)->monitor;
}

// Takes the pointer out as it deletes, so an object whose monitor was never stored, or is already
// gone, only deletes null.
void MonitorCleanup(WDFOBJECT object) {
  auto* context = WdfObjectGet_TestMonitorContext(object);
  delete std::exchange(context->monitor, nullptr);
}

NTSTATUS AdapterInitFinished(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in) {
  // An adapter that failed to start can take no monitors, so none are created; the callback itself
  // still succeeds.
  if (!NT_SUCCESS(in->AdapterInitStatus)) return STATUS_SUCCESS;
  for (const RuntimeMonitorEntry& entry : gEntries) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TestMonitorContext);
    attributes.EvtCleanupCallback = &MonitorCleanup;
    IDDCX_MONITOR_INFO info{};
    info.Size = sizeof(info);
    info.MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
    info.ConnectorIndex = entry.uid;
    // The description is empty, with no EDID bytes, so the class extension asks for modes through
    // DefaultModes instead of parsing a description.
    info.MonitorDescription = {sizeof(IDDCX_MONITOR_DESCRIPTION),
                               IDDCX_MONITOR_DESCRIPTION_TYPE_EDID, 0, nullptr};
    IDARG_IN_MONITORCREATE create{&attributes, &info};
    IDARG_OUT_MONITORCREATE created{};
    // One entry that cannot be created does not keep the later ones from appearing.
    if (!NT_SUCCESS(IddCxMonitorCreate(adapter, &create, &created))) continue;
    // Stored before the arrival is announced, because from then on the class extension may call
    // back for modes or a swap chain, and Route would otherwise return null.
    WdfObjectGet_TestMonitorContext(created.MonitorObject)->monitor =
        new ZarnIndirectMonitor(created.MonitorObject, entry.uid, entry);
    IDARG_OUT_MONITORARRIVAL arrival{};
    IddCxMonitorArrival(created.MonitorObject, &arrival);
  }
  return STATUS_SUCCESS;
}
NTSTATUS CommitModes(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES*) { return STATUS_SUCCESS; }
NTSTATUS DefaultModes(IDDCX_MONITOR monitor, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                      IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out) {
  return Route(monitor)->OnMonitorGetDefaultModes(in, out);
}
NTSTATUS TargetModes(IDDCX_MONITOR monitor, const IDARG_IN_QUERYTARGETMODES* in,
                     IDARG_OUT_QUERYTARGETMODES* out) {
  return Route(monitor)->OnMonitorGetQueryTargetModes(in, out);
}
NTSTATUS Assign(IDDCX_MONITOR monitor, const IDARG_IN_SETSWAPCHAIN* in) {
  return Route(monitor)->OnAssignSwapChain(in->hSwapChain, in->hNextSurfaceAvailable,
                                           in->RenderAdapterLuid);
}
NTSTATUS Unassign(IDDCX_MONITOR monitor) { return Route(monitor)->OnUnassignSwapChain(); }

NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  IDDCX_ENDPOINT_VERSION version{sizeof(IDDCX_ENDPOINT_VERSION), 1, 0, 0, 0};
  IDDCX_ADAPTER_CAPS caps{};
  caps.Size = sizeof(caps);
  caps.MaxMonitorsSupported = 8;
  caps.EndPointDiagnostics.Size = sizeof(caps.EndPointDiagnostics);
  caps.EndPointDiagnostics.TransmissionType = IDDCX_TRANSMISSION_TYPE_WIRED_OTHER;
  caps.EndPointDiagnostics.pHardwareVersion = &version;
  caps.EndPointDiagnostics.pFirmwareVersion = &version;
  IDARG_IN_ADAPTER_INIT in{device, &caps, nullptr};
  IDARG_OUT_ADAPTER_INIT out{};
  // Only starts the initialisation; its outcome arrives later in AdapterInitFinished.
  return IddCxAdapterInitAsync(&in, &out);
}

// The power callbacks and the IddCx configuration go into `init` before WdfDeviceCreate consumes
// it; IddCxDeviceInitialize needs the finished device and so comes last.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
  power.EvtDeviceD0Entry = &D0Entry;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &power);
  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxAdapterInitFinished = &AdapterInitFinished;
  config.EvtIddCxAdapterCommitModes = &CommitModes;
  config.EvtIddCxMonitorGetDefaultDescriptionModes = &DefaultModes;
  config.EvtIddCxMonitorQueryTargetModes = &TargetModes;
  config.EvtIddCxMonitorAssignSwapChain = &Assign;
  config.EvtIddCxMonitorUnassignSwapChain = &Unassign;
  NTSTATUS status = IddCxDeviceInitConfig(init, &config);
  if (!NT_SUCCESS(status)) return status;
  WDFDEVICE device;
  status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
  if (!NT_SUCCESS(status)) return status;
  return IddCxDeviceInitialize(device);
}

}  // namespace

namespace vdtest {

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &DeviceAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

RuntimeMonitorEntry Entry(uint32_t uid, std::vector<RuntimeModeEntry> modes, uint8_t cursor) {
  RuntimeMonitorEntry entry;
  // Mode slots beyond those given stay zero, as do fields not set here.
  std::memset(&entry, 0, sizeof entry);
  entry.uid = uid;
  for (size_t i = 0; i < modes.size(); ++i) entry.modes[i] = modes[i];
  entry.hardwareCursor = cursor;
  return entry;
}

void SetEntries(std::vector<RuntimeMonitorEntry> entries) { gEntries = std::move(entries); }

// The entries are set before the host exists, since AdapterInitFinished reads them when the
// adapter's start is reported as successful in the last step.
std::unique_ptr<sim::DriverHost> LoadDriver(std::vector<RuntimeMonitorEntry> entries) {
  gEntries = std::move(entries);
  auto host = std::make_unique<sim::DriverHost>(&TestDriverEntry, "ZarnVirtualMonitors");
  host->AddDevice();
  host->Start();
  host->FinishAdapterInit(STATUS_SUCCESS);
  return host;
}

ZarnIndirectMonitor* MonitorOf(WDFOBJECT monitorObject) { return Route(monitorObject); }

}  // namespace vdtest
