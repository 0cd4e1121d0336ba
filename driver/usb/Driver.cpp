/*
 * Sets up an emulated USB host controller on the Windows driver framework and its UdeCx extension,
 * and routes control requests to it. DriverEntry registers the add-device callback, which creates
 * the device and then its device manager, interface, USB emulation, request queue and user-mode
 * channel, in that order. Manager and channel hang off the controller context, where the power,
 * file and request callbacks find them. A failure part way leaves later pointers null, so those
 * callbacks test them before use, and the device cleanup callback frees what was made.
 */
#include "Driver.h"

namespace zarn::usbdriver {

namespace {

// Devices are plugged in only when the controller comes up from D3Final, as it does on a start.
// Waking from a lighter sleep state leaves the plugged devices as they are.
NTSTATUS EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
  UDECX_USBCONTROLLER_CONTEXT* context = GetControllerContext(device);
  if (previous == WdfPowerDeviceD3Final && context && context->manager)
    PluginAll(context->manager);
  return STATUS_SUCCESS;
}

// The counterpart of EvtDeviceD0Entry: devices are disconnected only when the controller goes down
// for good, not when it just sleeps.
NTSTATUS EvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
  UDECX_USBCONTROLLER_CONTEXT* context = GetControllerContext(device);
  if (target == WdfPowerDeviceD3Final && context && context->manager)
    Usb_Disconnect(context->manager);
  return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  return STATUS_SUCCESS;
}
NTSTATUS EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  return STATUS_SUCCESS;
}
NTSTATUS EvtDevicePrepareHardware(WDFDEVICE, WDFOBJECT, WDFOBJECT) { return STATUS_SUCCESS; }
NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE, WDFOBJECT) { return STATUS_SUCCESS; }

// Runs when the last handle to a file is closed, which the system also does for a process that
// dies. The channel thus forgets clients that never said goodbye.
void EvtFileCleanup(WDFFILEOBJECT file) {
  UDECX_USBCONTROLLER_CONTEXT* context = GetControllerContext(WdfFileObjectGetDevice(file));
  if (context && context->channel) UnregisterFileHandle(context->channel, file);
}

// Also runs for a device whose setup failed half way, so either pointer may be null. The manager
// goes first, while the channel it points to still exists. Each pointer is cleared once its object
// is freed.
void EvtDeviceCleanup(WDFOBJECT device) {
  UDECX_USBCONTROLLER_CONTEXT* context = GetControllerContext(device);
  if (!context) return;
  if (context->manager) {
    Usb_Destroy(context->manager);
    UsbDeviceManagerFree(context->manager);
    context->manager = nullptr;
  }
  if (context->channel) {
    UsbUserModeChannelDestroy(context->channel);
    context->channel = nullptr;
  }
}

NTSTATUS EvtQueryUsbCapability(WDFDEVICE, const GUID* capabilityType, ULONG, PVOID,
                               ULONG* resultLength) {
  // The one supported capability is answered by status alone, with no data, so the length is 0 in
  // either case.
  if (resultLength) *resultLength = 0;
  return capabilityType && *capabilityType == kSupportedCapability ? STATUS_SUCCESS
                                                                   : STATUS_UNSUCCESSFUL;
}

// Names, secures and creates the device; a name another controller holds moves on to the next
// instance number.
NTSTATUS CreateNamedDevice(PWDFDEVICE_INIT* deviceInit, WDF_OBJECT_ATTRIBUTES* attributes,
                           WDFDEVICE* device) {
  WCHAR buffer[56];
  // The maximum length is in bytes, so it is the size of the array and not its 56 characters.
  UNICODE_STRING name{0, sizeof buffer, buffer};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (ULONG instance = 0; instance < 0xFFFFFFFFu; ++instance) {
    // The first controller gets the plain name; the following ones get 1, 2 and so on appended.
    status = instance == 0 ? RtlUnicodeStringPrintf(&name, u"%ws", kDeviceName)
                           : RtlUnicodeStringPrintf(&name, u"%ws%u", kDeviceName, instance);
    if (!NT_SUCCESS(status)) {
      Log(kLevelErr, "RtlUnicodeStringPrintf (uniDeviceName) failed %d", status);
      return status;
    }
    status = WdfDeviceInitAssignName(*deviceInit, &name);
    if (!NT_SUCCESS(status)) {
      Log(kLevelErr, "WdfDeviceInitAssignName Failed %d", status);
      return status;
    }
    // Makes the device's security descriptor also apply to opens with a name after the device
    // name. That matters here because the interface is registered with a reference string, which
    // is appended to the path in just that way. TRUE adds the flag to the characteristics already
    // set.
    WdfDeviceInitSetCharacteristics(*deviceInit, FILE_DEVICE_SECURE_OPEN, TRUE);
    Log(kLevelInf, "Release Driver: For Deployment");
    // The length leaves out the terminating null, the maximum length includes it.
    UNICODE_STRING sddl{sizeof(kControllerSddl) - sizeof(WCHAR), sizeof(kControllerSddl),
                        const_cast<WCHAR*>(kControllerSddl)};
    status = WdfDeviceInitAssignSDDLString(*deviceInit, &sddl);
    if (!NT_SUCCESS(status)) {
      Log(kLevelErr, "WdfDeviceInitAssignSDDLString Failed %d", status);
      return status;
    }
    // On success the framework takes over the init structure and clears the pointer, hence the
    // double pointer. After a name collision the structure is still ours, and the loop assigns the
    // next name to it.
    status = WdfDeviceCreate(deviceInit, attributes, device);
    // Only a collision is worth another number; success and all other errors end the loop here.
    if (status != STATUS_OBJECT_NAME_COLLISION) {
      if (!NT_SUCCESS(status)) Log(kLevelErr, "WdfDeviceCreate Failed %d", status);
      return status;
    }
  }
  Log(kLevelErr, "All instance numbers of USB host controller are already used %d", status);
  return status;
}

// Everything set on deviceInit has to come before CreateNamedDevice, which uses it up. The steps
// after it work on the finished device and may just return on failure, since the cleanup callback
// is already attached.
NTSTATUS CreateDevice(PWDFDEVICE_INIT deviceInit, WDFDEVICE* out) {
  WDF_PNPPOWER_EVENT_CALLBACKS power;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
  power.EvtDeviceD0Entry = &EvtDeviceD0Entry;
  power.EvtDeviceD0EntryPostInterruptsEnabled = &EvtDeviceD0EntryPostInterruptsEnabled;
  power.EvtDeviceD0Exit = &EvtDeviceD0Exit;
  power.EvtDeviceD0ExitPreInterruptsDisabled = &EvtDeviceD0ExitPreInterruptsDisabled;
  power.EvtDevicePrepareHardware = &EvtDevicePrepareHardware;
  power.EvtDeviceReleaseHardware = &EvtDeviceReleaseHardware;
  WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &power);

  // Gives every request on this device its own REQUEST_CONTEXT, allocated and freed along with the
  // request.
  WDF_OBJECT_ATTRIBUTES requestAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(deviceInit, &requestAttributes);
  Log(kLevelDbg, "CreateZarnWdfHostDevice WdfDeviceInitSetRequestAttributes");

  WDF_FILEOBJECT_CONFIG file;
  // Creating and closing a file need no code here, so those callbacks are null; cleanup alone is
  // used to drop a client's channel.
  WDF_FILEOBJECT_CONFIG_INIT(&file, nullptr, nullptr, &EvtFileCleanup);
  file.AutoForwardCleanupClose = WdfUseDefault;
  // Tells the framework to keep its own record for a file object instead of using the FsContext
  // fields in it.
  file.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
  WdfDeviceInitSetFileObjectConfig(deviceInit, &file, WDF_NO_OBJECT_ATTRIBUTES);

  Log(kLevelDbg, "CreateZarnWdfHostDevice UdecxInitializeWdfDeviceInit");
  // UdeCx adds its own settings to the init structure, so this has to happen before the device is
  // created.
  NTSTATUS status = UdecxInitializeWdfDeviceInit(deviceInit);
  if (!NT_SUCCESS(status)) {
    Log(kLevelErr, "CreateZarnWdfHostDevice UdecxInitializeWdfDeviceInit Failed %d", status);
    return status;
  }

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UDECX_USBCONTROLLER_CONTEXT);
  // Set before the device exists, so that a failure in any later step still frees the manager and
  // channel.
  attributes.EvtCleanupCallback = &EvtDeviceCleanup;
  WDFDEVICE device = nullptr;
  status = CreateNamedDevice(&deviceInit, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  UDECX_USBCONTROLLER_CONTEXT* context = GetControllerContext(device);

  context->manager = UsbDeviceManagerCreate(device);
  if (!context->manager) return STATUS_INSUFFICIENT_RESOURCES;

  UNICODE_STRING reference{sizeof(kControllerInterfaceReference) - sizeof(WCHAR),
                           sizeof(kControllerInterfaceReference),
                           const_cast<WCHAR*>(kControllerInterfaceReference)};
  status = WdfDeviceCreateDeviceInterface(device, &kControllerInterface, &reference);
  if (!NT_SUCCESS(status)) {
    Log(kLevelErr, "CreateZarnWdfHostDevice WdfDeviceCreateDeviceInterface Failed %d\n", status);
    return status;
  }

  UDECX_WDF_DEVICE_CONFIG controller;
  // The callback answers the capability queries that UdeCx passes on.
  UDECX_WDF_DEVICE_CONFIG_INIT(&controller, &EvtQueryUsbCapability);
  controller.NumberOfUsb20Ports = kUsb2Ports;
  controller.NumberOfUsb30Ports = kUsb3Ports;
  status = UdecxWdfDeviceAddUsbDeviceEmulation(device, &controller);
  if (!NT_SUCCESS(status)) {
    Log(kLevelErr, "CreateZarnWdfHostDevice UdecxWdfDeviceAddUsbDeviceEmulation Failed %d",
        status);
    return status;
  }

  WDF_IO_QUEUE_CONFIG queue;
  // Sequential dispatch hands over one request at a time; the next one comes when the current one
  // is completed or moved to another queue.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
  // Requests are delivered also while the controller is not in its working power state.
  queue.PowerManaged = WdfFalse;
  queue.EvtIoDeviceControl = &ZarnUsbUdeEvtIoDeviceControl;
  status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, &context->defaultQueue);
  if (!NT_SUCCESS(status)) {
    Log(kLevelErr, "CreateZarnWdfHostDevice WdfIoQueueCreate queue creation failed %d/n", status);
    return status;
  }

  // Comes last because it needs the manager. Until it is set, the request handler finds a null
  // channel and refuses the channel's codes.
  context->channel = UsbUserModeChannelCreate(device, context->manager);
  if (!context->channel) return STATUS_INSUFFICIENT_RESOURCES;
  // The manager was created before the channel, so its link back can only be filled in now.
  context->manager->channel = context->channel;
  *out = device;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateZarnWdfHostDevice(PWDFDEVICE_INIT deviceInit, WDFDEVICE* device) {
  Log(kLevelDbg, "CreateZarnWdfHostDevice Start");
  // A device made before a later step failed is the framework's to delete, with its cleanup.
  const NTSTATUS status = CreateDevice(deviceInit, device);
  Log(kLevelDbg, "CreateZarnWdfHostDevice End");
  return status;
}

NTSTATUS ZarnUsbUdeEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
  Log(kLevelInf, "ZarnUsbUdeEvtDeviceAdd %p %p\n", static_cast<void*>(driver),
      static_cast<void*>(deviceInit));
  // The handle is not needed after this: the framework owns the device, and callbacks are given it
  // again.
  WDFDEVICE device = nullptr;
  return CreateZarnWdfHostDevice(deviceInit, &device);
}

void ZarnUsbUdeEvtDriverContextCleanup(WDFOBJECT) {
  Log(kLevelInf, "ZarnUsbUdeEvtDriverContextCleanup\n");
}

void ZarnUsbUdeEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t,
                                  ULONG ioControlCode) {
  WDFDEVICE device = WdfIoQueueGetDevice(queue);
  // UdeCx gets the first look. When it returns true it has taken over the request, which must not
  // be touched again here.
  if (UdecxWdfDeviceTryHandleUserIoctl(device, request)) return;
  UDECX_USBCONTROLLER_CONTEXT* context = GetControllerContext(device);
  if (context && context->channel &&
      TryHandleIoctl(context->channel, ioControlCode, queue, request))
    return;
  Log(kLevelDbg, "Unexpected I/O control code device 0x%x %d", ioControlCode,
      STATUS_INVALID_DEVICE_REQUEST);
  // A request nobody took has to be completed here. Left pending, it would hang its caller and
  // block the sequential queue for all that follow.
  WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace zarn::usbdriver

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath) {
  using namespace zarn::usbdriver;
  Log(kLevelInf, "DriverEntry Log Level: %x", kLogLevel);
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &ZarnUsbUdeEvtDeviceAdd);
  // Tags the memory the framework allocates for this driver, so that it can be told apart in pool
  // listings.
  config.DriverPoolTag = kPoolTag;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = &ZarnUsbUdeEvtDriverContextCleanup;
  // The driver handle is not asked for. If this fails the driver does not load, and the status
  // goes straight back to the system.
  return WdfDriverCreate(driverObject, registryPath, &attributes, &config, nullptr);
}
