/*
 * Connects the driver to WDF and IddCx. DriverEntry opens the log and registers the device-add
 * callback, which fills in the power and IddCx callback tables, creates the device and hangs a new
 * adapter on its context. Power-up then goes to that adapter, and its finished initialisation
 * starts the settings thread. The mode and swap-chain callbacks find their adapter or monitor from
 * the framework object and forward the call, and device cleanup deletes the adapter.
 */
#include "zarn/drivers/win/virtualdisplay/Driver/Driver.h"

#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectDeviceAdapter.h"

namespace {

using namespace wdk;

// Starts the settings thread only if the framework reports success and the object still leads to
// an adapter. A failed initialisation is no failure of this callback, so it returns success in
// both cases.
NTSTATUS AdapterInitFinished(IDDCX_ADAPTER adapter, const IDARG_IN_ADAPTER_INIT_FINISHED* in) {
  if (NT_SUCCESS(in->AdapterInitStatus))
    if (ZarnIndirectDeviceAdapter* owner = AdapterOfObject(adapter))
      owner->Settings().SettingsUpdaterThreadRun();
  return STATUS_SUCCESS;
}

NTSTATUS AdapterCommitModes(IDDCX_ADAPTER adapter, const IDARG_IN_COMMITMODES*) {
  ZarnIndirectDeviceAdapter* owner = AdapterOfObject(adapter);
  return owner ? owner->OnAdapterCommitModes() : STATUS_SUCCESS;
}

NTSTATUS ParseMonitorDescription(const IDARG_IN_PARSEMONITORDESCRIPTION* in,
                                 IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
  return ZDParseMonitorDescription(in, out);
}

// A monitor object whose monitor has gone (departed, or its arrival failed) gets no answer.
NTSTATUS MonitorGetDefaultModes(IDDCX_MONITOR object, const IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out) {
  ZarnIndirectMonitor* monitor = MonitorOfObject(object);
  if (!monitor) return STATUS_INVALID_DEVICE_STATE;
  monitor->OnMonitorGetDefaultModes(in, out);
  return STATUS_SUCCESS;
}

NTSTATUS MonitorQueryTargetModes(IDDCX_MONITOR object, const IDARG_IN_QUERYTARGETMODES* in,
                                 IDARG_OUT_QUERYTARGETMODES* out) {
  ZarnIndirectMonitor* monitor = MonitorOfObject(object);
  if (!monitor) return STATUS_INVALID_DEVICE_STATE;
  monitor->OnMonitorGetQueryTargetModes(in, out);
  return STATUS_SUCCESS;
}

NTSTATUS MonitorAssignSwapChain(IDDCX_MONITOR object, const IDARG_IN_SETSWAPCHAIN* in) {
  ZarnIndirectMonitor* monitor = MonitorOfObject(object);
  if (!monitor) return STATUS_INVALID_DEVICE_STATE;
  // The status tells the framework only that the object still had a monitor to take the chain, its
  // frame event and the render adapter's LUID.
  monitor->OnAssignSwapChain(in->hSwapChain, in->hNextSurfaceAvailable, in->RenderAdapterLuid);
  return STATUS_SUCCESS;
}

NTSTATUS MonitorUnassignSwapChain(IDDCX_MONITOR object) {
  ZarnIndirectMonitor* monitor = MonitorOfObject(object);
  if (!monitor) return STATUS_INVALID_DEVICE_STATE;
  monitor->OnUnassignSwapChain();
  return STATUS_SUCCESS;
}

// The pointer is null if no adapter was ever stored. The exchange clears it before the delete
// begins, so the context holds no pointer to a half-destroyed adapter while the destructor runs.
void DeviceCleanup(WDFOBJECT device) {
  if (auto* context = WdfObjectGet_IndirectDeviceContextWrapper(device);
      context && context->adapter)
    delete std::exchange(context->adapter, nullptr);
  ZVD_TRACE("DeviceCleanup", "Device cleanup callback triggred");
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  constexpr const char* kFunction = "DriverEntry";
  Logger::Instance().Open(DefaultLogFilePath());
  ZVD_INFO(kFunction, "Driver entry point {} {}.", DriverBuildTime(), DriverBuildDate());
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &ZDVirtualMonitorDeviceAdd);
  const NTSTATUS status =
      WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
  if (!NT_SUCCESS(status))
    ZVD_ERROR(kFunction, "Could not create wdf driver {}", status);
  else
    ZVD_TRACE(kFunction, "Driver created successfully");
  return status;
}

NTSTATUS ZDVirtualMonitorDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  constexpr const char* kFunction = "ZDVirtualMonitorDeviceAdd";
  ZVD_TRACE(kFunction, "Started adding device");
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
  power.EvtDeviceD0Entry = &ZDVirtualMonitorDeviceD0Entry;
  // WdfDeviceCreate takes over init, so these power callbacks and the IddCx configuration below
  // have to be set on it before that call.
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &power);

  IDD_CX_CLIENT_CONFIG config;
  IDD_CX_CLIENT_CONFIG_INIT(&config);
  config.EvtIddCxParseMonitorDescription = &ParseMonitorDescription;
  config.EvtIddCxAdapterInitFinished = &AdapterInitFinished;
  config.EvtIddCxAdapterCommitModes = &AdapterCommitModes;
  config.EvtIddCxMonitorGetDefaultDescriptionModes = &MonitorGetDefaultModes;
  config.EvtIddCxMonitorQueryTargetModes = &MonitorQueryTargetModes;
  config.EvtIddCxMonitorAssignSwapChain = &MonitorAssignSwapChain;
  config.EvtIddCxMonitorUnassignSwapChain = &MonitorUnassignSwapChain;
  NTSTATUS status = IddCxDeviceInitConfig(init, &config);
  if (!NT_SUCCESS(status)) {
    ZVD_ERROR(kFunction, "Could not initialize device {}", status);
    return status;
  }

  WDF_OBJECT_ATTRIBUTES attributes;
  // Reserves room in the device object for the adapter pointer. The framework zeroes it, which the
  // null check in DeviceCleanup relies on.
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectDeviceContextWrapper);
  attributes.EvtCleanupCallback = &DeviceCleanup;
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) {
    ZVD_ERROR(kFunction, "Could not create device {}", status);
    return status;
  }
  // Needs the created device, hence its place after WdfDeviceCreate; its status becomes the result
  // of the whole add step.
  status = IddCxDeviceInitialize(device);
  WdfObjectGet_IndirectDeviceContextWrapper(device)->adapter =
      new ZarnIndirectDeviceAdapter(device);
  ZVD_TRACE(kFunction, "Device created successfully");
  return status;
}

NTSTATUS ZDVirtualMonitorDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  constexpr const char* kFunction = "ZDVirtualMonitorDeviceD0Entry";
  ZVD_TRACE(kFunction, "Device started powering on");
  // The adapter's initialisation begins here and ends later in AdapterInitFinished, so power-up
  // returns success without waiting for the outcome.
  if (ZarnIndirectDeviceAdapter* adapter = AdapterOfObject(device)) adapter->OnDeviceD0Entry();
  ZVD_TRACE(kFunction, "Device finished powering on");
  return STATUS_SUCCESS;
}

// Refuses each request without reading either argument, so null pointers are accepted. The
// driver's monitors carry an empty description, and their modes come through
// MonitorGetDefaultModes instead.
NTSTATUS ZDParseMonitorDescription(const IDARG_IN_PARSEMONITORDESCRIPTION*,
                                   IDARG_OUT_PARSEMONITORDESCRIPTION*) {
  ZVD_ERROR("ZDParseMonitorDescription",
            "EID support has been disabled, but device is requesting it");
  return STATUS_INVALID_PARAMETER;
}
