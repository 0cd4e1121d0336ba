/*
 * Keeps the emulated USB devices of one controller and drives each through its life with the class
 * extension. AttachUsbDevice reserves a port, builds a record and enters it in the table;
 * Usb_ReadDescriptorsAndPlugIn then turns the record's definition into a device, interfaces and
 * endpoints and plugs them in. TearDownUdecx undoes only that second step, so a record can be
 * plugged in again after a power-down, while DestroyRecord ends the record itself. Port slots and
 * table insertions, lookups and removals have a spin lock each, and neither lock is taken while
 * the other is held.
 */
#include "UsbDeviceManager.h"

#include <utility>

#include "Driver.h"
#include "UsbDeviceDefinition.h"
#include "UsbEndpoint.h"

namespace zarn::usbdriver {

namespace {

// String descriptor 0: one language, English (United States).
constexpr UCHAR kLanguageTable[4] = {0x04, 0x03, 0x09, 0x04};
constexpr UCHAR kInterfaceDescriptor = 4;
constexpr UCHAR kEndpointDescriptor = 5;

// The three state callbacks accept each transition by returning success and change no state of the
// record.
NTSTATUS EvtLinkPowerEntry(WDFDEVICE, UDECXUSBDEVICE) {
  Log(kLevelDbg, "USB Device power ENTRY\n");
  return STATUS_SUCCESS;
}

NTSTATUS EvtLinkPowerExit(WDFDEVICE controller, UDECXUSBDEVICE device,
                          UDECX_USB_DEVICE_WAKE_SETTING wake) {
  Log(kLevelDbg, "USB Device power EXIT [wdfDev=%p, usbDev=%p], WakeSetting=%x\n",
      static_cast<void*>(controller), static_cast<void*>(device), wake);
  return STATUS_SUCCESS;
}

NTSTATUS EvtSetFunctionSuspendAndWake(WDFDEVICE, UDECXUSBDEVICE, ULONG,
                                      UDECX_USB_DEVICE_FUNCTION_POWER power) {
  Log(kLevelDbg, "USB Device SuspendAwakeState=%x\n", power);
  return STATUS_SUCCESS;
}

// Frees an interface that is already out of its device's slot array. The endpoints go first
// because the array holds the only list of them.
void DestroyInterface(UsbInterface* iface) {
  for (ULONG i = 0; i < iface->endpoints.highWater; ++i)
    UsbEndpointDestroy(static_cast<UsbEndpoint*>(iface->endpoints.slots[i]));
  SlotArrayFree(&iface->endpoints);
  PoolBufferFree(&iface->bytes);
  PoolFree(iface);
}

// The class extension's objects of the device go: its endpoints (ending the URBs they hold),
// its interfaces, an init never consumed, and the device itself when it was created.
void TearDownUdecx(EmulatedUsbDevice* device) {
  // Each pointer is cleared once its object is gone, so a second run finds nothing to delete
  // twice. This happens when Usb_Disconnect is followed by Usb_Destroy.
  if (device->device) {
    UdecxUsbDevicePlugOutAndDelete(device->device);
    device->device = nullptr;
  }
  UsbEndpointDestroy(device->control);
  device->control = nullptr;
  for (ULONG i = 0; i < device->interfaces.highWater; ++i)
    if (auto* iface = static_cast<UsbInterface*>(SlotArrayRemove(&device->interfaces, i)))
      DestroyInterface(iface);
  // The slot array itself stays allocated for the next plug-in; only DestroyRecord frees it.
  device->interfaces.highWater = 0;
  // UdecxUsbDeviceCreate sets the pointer to null when it succeeds, so a non-null init here still
  // belongs to the record.
  if (device->init) {
    UdecxUsbDeviceInitFree(device->init);
    device->init = nullptr;
  }
}

// Leaves the table and the port alone: the caller removes the entry and gives the port back. The
// definition may outlive the record, since only the reference taken in AttachUsbDevice is dropped
// here.
void DestroyRecord(EmulatedUsbDevice* device) {
  TearDownUdecx(device);
  SlotArrayFree(&device->interfaces);
  if (device->definition && RefHolderRelease(device->definition)) {
    Log(kLevelDbg, "Releasing Generic Descriptors");
    RefHolderDestroy(device->definition);
  }
  PoolFree(device);
}

// Ports are numbered from 1 and slots from 0, so port 3 is ports[2], and 0 stands for no port.
void ReleasePort(UsbDeviceManager* manager, ULONG port) {
  if (port < 1 || port > kPortCount) {
    Log(kLevelErr, "Invalid ReleasePort %d", static_cast<int>(port));
    return;
  }
  WdfSpinLockAcquire(manager->portLock);
  // The count drops only when the slot was really taken, which keeps portsTaken equal to the
  // number of taken slots even if a port is released twice.
  if (manager->ports[port - 1]) {
    manager->ports[port - 1] = 0;
    --manager->portsTaken;
  } else {
    Log(kLevelDbg, "ReleasePort: Port %d not occupied", static_cast<int>(port));
  }
  WdfSpinLockRelease(manager->portLock);
}

// Prepares everything the init needs except the configuration descriptor, which
// Usb_ReadDescriptorsAndPlugIn adds just before creating the device. On failure the init stays in
// the record, where TearDownUdecx can free it.
NTSTATUS InitializeUdecxDeviceInit(EmulatedUsbDevice* device) {
  if (!device->init) {
    device->init = UdecxUsbDeviceInitAllocate(device->controller);
    if (!device->init) {
      Log(kLevelDbg, "Failed to allocate UDECXUSBDEVICE_INIT %d", static_cast<int>(device->deviceId));
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS callbacks;
  UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS_INIT(&callbacks);
  callbacks.EvtUsbDeviceLinkPowerEntry = &EvtLinkPowerEntry;
  callbacks.EvtUsbDeviceLinkPowerExit = &EvtLinkPowerExit;
  callbacks.EvtUsbDeviceSetFunctionSuspendAndWake = &EvtSetFunctionSuspendAndWake;
  UdecxUsbDeviceInitSetStateChangeCallbacks(device->init, &callbacks);
  UdecxUsbDeviceInitSetSpeed(device->init, UdecxUsbHighSpeed);
  // With simple endpoints the class extension expects all of them to exist before the plug-in,
  // which is why CreateInterfacesAndEndpoints runs ahead of UdecxUsbDevicePlugIn.
  UdecxUsbDeviceInitSetEndpointsType(device->init, UdecxEndpointTypeSimple);
  const UsbDeviceDefinition* definition = DefinitionOf(device);
  const UCHAR* descriptor = definition->deviceDescriptor.data;
  Log(kLevelDbg, "Device Descriptor %d %d", descriptor[0], descriptor[1]);
  // 18 is the fixed size of a USB device descriptor; the definition must hold at least that many
  // bytes.
  NTSTATUS status = UdecxUsbDeviceInitAddDescriptor(device->init, descriptor, 18);
  if (!NT_SUCCESS(status)) return status;
  status = UdecxUsbDeviceInitAddDescriptorWithIndex(device->init, kLanguageTable,
                                                    sizeof kLanguageTable, 0);
  if (!NT_SUCCESS(status)) return status;
  // The strings come in bucket order, not index order. That does no harm because each is added
  // with its own index and language.
  for (const DriverHashEntry* head : definition->strings.buckets) {
    for (const DriverHashEntry* e = head; e; e = e->next) {
      const auto* record = static_cast<const UsbStringRecord*>(e->value);
      Log(kLevelDbg, "Descriptor Added: %d %d", record->index, record->language);
      status = UdecxUsbDeviceInitAddStringDescriptor(device->init, &record->text, record->index,
                                                     record->language);
      if (!NT_SUCCESS(status)) return status;
    }
  }
  return status;
}

// The interfaces of the configuration: each interface descriptor with everything up to the
// next one. The definition's configuration was checked when it arrived: every length byte is
// non-zero and stays within its bytes.
NTSTATUS SplitInterfaces(EmulatedUsbDevice* device) {
  // Example: a 9-byte configuration header, a 9-byte interface, a 9-byte class descriptor and a
  // 7-byte endpoint make 34 bytes. The walk starts at 9, sets start to 9 and grows size from 9 to
  // 18 to 25; at 34 it ends, and the last close() copies 25 bytes from offset 9.
  const PoolBuffer& config = DefinitionOf(device)->configuration;
  const UCHAR* bytes = config.data;
  const size_t total = config.size;
  Log(kLevelDbg, "Total Config Size: %d", static_cast<int>(total));
  // The header's interface count is only logged. The split goes by the interface descriptors it
  // meets, and each alternate setting has one of its own, so more interfaces may result.
  Log(kLevelDbg, "Int Desc Count %d", bytes[4]);
  size_t start = 0;
  size_t size = 0;
  // Stores the open run of bytes as one interface. A size of 0 means no run is open, so the call
  // before the first interface descriptor does nothing.
  auto close = [&]() -> NTSTATUS {
    if (!size) return STATUS_SUCCESS;
    auto* iface = static_cast<UsbInterface*>(PoolAlloc(sizeof(UsbInterface)));
    // The insertion comes last, so the array never holds an interface whose bytes failed to copy,
    // and the failure branch can free it outright.
    if (!iface || !PoolBufferInit(&iface->bytes, size) ||
        !PoolBufferCopyIn(&iface->bytes, bytes + start, size) ||
        SlotArrayInsert(&device->interfaces, iface) < 0) {
      if (iface) PoolBufferFree(&iface->bytes);
      PoolFree(iface);
      Log(kLevelDbg, "Failed to create interface");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    iface->device = device;
    size = 0;
    return STATUS_SUCCESS;
  };
  // Starting at bytes[0] skips the configuration header. Two bytes must remain, because the length
  // and the type are both read.
  for (size_t at = bytes[0]; at + 2 <= total;) {
    const UCHAR length = bytes[at];
    // A zero length would leave the position unchanged and the loop would never end.
    if (length == 0) {
      Log(kLevelDbg, "Descriptor length is zero");
      return STATUS_INVALID_PARAMETER;
    }
    if (bytes[at + 1] == kInterfaceDescriptor) {
      if (const NTSTATUS status = close(); !NT_SUCCESS(status)) return status;
      start = at;
    }
    // Bytes count only once an interface is open, so descriptors between the header and the first
    // interface belong to none.
    if (bytes[at + 1] == kInterfaceDescriptor || size) size += length;
    at += length;
  }
  // No further interface descriptor follows the last interface to close it, so it is stored here.
  if (const NTSTATUS status = close(); !NT_SUCCESS(status)) return status;
  Log(kLevelDbg, "Interfaces added %d", static_cast<int>(device->interfaces.live));
  return STATUS_SUCCESS;
}

// Runs on first use, from FindEndpoint. The parsed flag is set only after the slot array exists,
// so a failed allocation is tried again on the next walk, while a finished parse is never repeated
// and endpoints are not created twice.
void ParseEndpoints(UsbInterface* iface) {
  if (iface->parsed) return;
  const UCHAR* bytes = iface->bytes.data;
  const size_t size = iface->bytes.size;
  // 9 bytes is the length of a standard interface descriptor; with fewer, the fields keep the
  // values they had.
  if (size >= 9) {
    iface->bInterfaceNumber = bytes[2];
    iface->bAlternateSetting = bytes[3];
    iface->bNumEndpoints = bytes[4];
    iface->bInterfaceClass = bytes[5];
    iface->bInterfaceSubClass = bytes[6];
    iface->bInterfaceProtocol = bytes[7];
    iface->iInterface = bytes[8];
  }
  Log(kLevelDbg, "Interface %d endpoint count: %d", iface->bInterfaceNumber, iface->bNumEndpoints);
  if (!SlotArrayInit(&iface->endpoints, iface->bNumEndpoints)) return;
  iface->parsed = true;
  for (size_t at = bytes[0]; at + 2 <= size && bytes[at];) {
    // Only endpoint descriptors of exactly 7 bytes that lie wholly inside the interface become
    // endpoints. In a 25-byte interface with the endpoint at 18, 18 + 7 is 25 and it is accepted.
    if (bytes[at + 1] == kEndpointDescriptor && bytes[at] == 7 && at + 7 <= size) {
      UsbEndpoint* endpoint = UsbEndpointCreate(bytes + at);
      // An endpoint the array did not take has no other owner, so it is destroyed at once.
      if (endpoint && SlotArrayInsert(&iface->endpoints, endpoint) < 0) UsbEndpointDestroy(endpoint);
    }
    at += bytes[at];
  }
  Log(kLevelDbg, "Endpoints added: %d", static_cast<int>(iface->endpoints.live));
}

// Every endpoint of the device's interfaces in order, parsed where needed, until `f` says stop.
template <class F>
UsbEndpoint* FindEndpoint(EmulatedUsbDevice* device, F&& f) {
  // Interfaces are visited in configuration slot order and the first match wins, so when alternate
  // settings share an address the one in the earlier slot is returned.
  for (ULONG i = 0; i < device->interfaces.highWater; ++i) {
    auto* iface = static_cast<UsbInterface*>(device->interfaces.slots[i]);
    if (!iface) continue;
    ParseEndpoints(iface);
    for (ULONG j = 0; j < iface->endpoints.highWater; ++j) {
      auto* endpoint = static_cast<UsbEndpoint*>(iface->endpoints.slots[j]);
      if (endpoint && f(iface, endpoint)) return endpoint;
    }
  }
  return nullptr;
}

// Needs the class extension's device to have been created already. On failure it leaves what it
// has built in the record, and the caller's TearDownUdecx removes it.
NTSTATUS CreateInterfacesAndEndpoints(EmulatedUsbDevice* device) {
  device->control = UsbEndpointCreateDefault();
  if (!device->control) {
    Log(kLevelDbg, "Failed to allocate control endpoint %d", static_cast<int>(device->deviceId));
    Log(kLevelDbg, "Failed to create control endpoint %d", static_cast<int>(device->deviceId));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  device->control->device = device;
  UsbEndpointActivate(device->control);
  if (const NTSTATUS status = SplitInterfaces(device); !NT_SUCCESS(status)) {
    Log(kLevelDbg, "Failed to find endpoints %d", status);
    return status;
  }
  Log(kLevelDbg, "Creating endpoints total %d", static_cast<int>(device->interfaces.live));
  // The callback always returns false, which turns the search into a walk over every endpoint. The
  // links to interface and device are set before activation, since UsbEndpointActivate is given
  // nothing but the endpoint.
  FindEndpoint(device, [device](UsbInterface* iface, UsbEndpoint* endpoint) {
    endpoint->iface = iface;
    endpoint->device = device;
    UsbEndpointActivate(endpoint);
    return false;
  });
  return STATUS_SUCCESS;
}

// The lock covers the search only and no reference is taken, so the pointer is good only for as
// long as the device stays attached.
EmulatedUsbDevice* Lookup(UsbDeviceManager* manager, ULONG key) {
  WdfSpinLockAcquire(manager->tableLock);
  DriverHashEntry* entry = DriverHashFind(&manager->devices, key);
  auto* device = entry ? static_cast<EmulatedUsbDevice*>(entry->value) : nullptr;
  WdfSpinLockRelease(manager->tableLock);
  return device;
}

// The link to the next entry is read after f returns, so f may destroy the device, as Usb_Destroy
// does, but must not add or remove table entries.
template <class F>
void ForEachDevice(UsbDeviceManager* manager, F&& f) {
  for (DriverHashEntry* head : manager->devices.buckets)
    for (DriverHashEntry* e = head; e; e = e->next) f(static_cast<EmulatedUsbDevice*>(e->value));
}

}  // namespace

// Only the controller and the locks are set here. The port slots, the count and the table are used
// without further setup, so PoolAlloc has to return zeroed memory.
UsbDeviceManager* UsbDeviceManagerCreate(WDFDEVICE controller) {
  auto* manager = static_cast<UsbDeviceManager*>(PoolAlloc(sizeof(UsbDeviceManager)));
  if (!manager) return nullptr;
  manager->controller = controller;
  if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &manager->tableLock))) {
    PoolFree(manager);
    return nullptr;
  }
  if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &manager->portLock))) {
    WdfObjectDelete(manager->tableLock);
    PoolFree(manager);
    return nullptr;
  }
  return manager;
}

// Does not look at the table, so Usb_Destroy must have emptied it first.
void UsbDeviceManagerFree(UsbDeviceManager* manager) {
  WdfObjectDelete(manager->tableLock);
  WdfObjectDelete(manager->portLock);
  PoolFree(manager);
}

// Works in the order port, record, table entry, and a failure gives back what was taken before it.
// The device is not plugged in yet, and *out is written only on success.
NTSTATUS AttachUsbDevice(UsbDeviceManager* manager, RefHolder* definition,
                         EmulatedUsbDevice** out, USHORT channelId) {
  const ULONG deviceId = static_cast<const UsbDeviceDefinition*>(definition->object)->deviceId;
  Log(kLevelDbg, "Starting AttachUsbDevice device %d", static_cast<int>(deviceId));
  ULONG port = 0;
  WdfSpinLockAcquire(manager->portLock);
  // Takes the lowest free slot: with ports 1 and 2 taken, i stops at 2 and the device gets port 3.
  // Marking the slot under the same lock keeps two callers from getting one port.
  for (ULONG i = 0; i < kPortCount && !port; ++i) {
    if (!manager->ports[i]) {
      manager->ports[i] = 1;
      ++manager->portsTaken;
      port = i + 1;
    }
  }
  WdfSpinLockRelease(manager->portLock);
  NTSTATUS status = STATUS_SUCCESS;
  if (!port) {
    Log(kLevelDbg, "AttachUsbDevice: No more ports available");
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  EmulatedUsbDevice* device = nullptr;
  if (NT_SUCCESS(status)) {
    device = static_cast<EmulatedUsbDevice*>(PoolAlloc(sizeof(EmulatedUsbDevice)));
    if (!device || !SlotArrayInit(&device->interfaces, 32)) {
      PoolFree(device);
      device = nullptr;
      ReleasePort(manager, port);
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (device) {
    device->deviceId = deviceId;
    device->channelId = channelId;
    device->port = port;
    device->controller = manager->controller;
    // The caller keeps its own reference. This one belongs to the record, and DestroyRecord drops
    // it, also when the insertion below fails.
    RefHolderAddRef(definition);
    device->definition = definition;
    // Channel 2 and device 5 give 0x00020005. Only the low 16 bits of the device id enter the key,
    // so ids that differ only above them count as the same device on a channel.
    const ULONG key = DeviceKey(channelId, deviceId);
    WdfSpinLockAcquire(manager->tableLock);
    // Search and insertion share one hold of the lock, so two attaches with the same key cannot
    // both find it free.
    const bool present = DriverHashFind(&manager->devices, key) != nullptr;
    bool inserted = false;
    if (!present) {
      Log(kLevelDbg, "AddToDevices: Adding device with id %d", static_cast<int>(key));
      inserted = DriverHashInsert(&manager->devices, key, device);
      if (inserted) device->manager = manager;
    }
    WdfSpinLockRelease(manager->tableLock);
    if (!inserted) {
      ReleasePort(manager, port);
      DestroyRecord(device);
      // A duplicate key is reported as a bad parameter, a failed insertion as lack of memory.
      status = present ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES;
    } else {
      InitializeUdecxDeviceInit(device);
      *out = device;
    }
  }
  Log(kLevelDbg, "Ending Attach device %d", static_cast<int>(deviceId));
  return status;
}

NTSTATUS Usb_ReadDescriptorsAndPlugIn(EmulatedUsbDevice* device) {
  Log(kLevelDbg, "Plugin %d", static_cast<int>(device->deviceId));
  // A device plugged in before (and out by a power-down) starts from fresh objects.
  if (device->device || device->control || device->interfaces.live) {
    // TearDownUdecx would free an unused init, so it is taken out of the record for the call and
    // put back afterwards.
    PUDECXUSBDEVICE_INIT keep = std::exchange(device->init, nullptr);
    TearDownUdecx(device);
    device->init = keep;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // The first plug-in uses the init prepared by AttachUsbDevice. After a successful creation that
  // one is consumed, so a later plug-in builds a new one.
  if (!device->init) status = InitializeUdecxDeviceInit(device);
  const PoolBuffer& config = DefinitionOf(device)->configuration;
  if (NT_SUCCESS(status)) {
    status = UdecxUsbDeviceInitAddDescriptor(device->init, config.data,
                                             static_cast<USHORT>(config.size));
    if (!NT_SUCCESS(status)) Log(kLevelDbg, "Failed to UdecxUsbDeviceInitAddDescriptor %d", status);
  }
  if (NT_SUCCESS(status)) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, USB_CONTEXT);
    // Takes the address of the init pointer because success consumes the init and clears the
    // pointer; after a failure it is still there for TearDownUdecx.
    status = UdecxUsbDeviceCreate(&device->init, &attributes, &device->device);
    if (!NT_SUCCESS(status)) Log(kLevelDbg, "Failed to UdecxUsbDeviceCreate %d", status);
  }
  if (NT_SUCCESS(status)) {
    status = CreateInterfacesAndEndpoints(device);
    if (!NT_SUCCESS(status)) Log(kLevelDbg, "Failed to CreateInterfacesAndEndpoints %d", status);
  }
  if (NT_SUCCESS(status)) {
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS options;
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS_INIT(&options);
    // Slots are handed out as 1 to 16, so the number can be used directly as the USB 2.0 port.
    options.Usb20PortNumber = device->port;
    status = UdecxUsbDevicePlugIn(device->device, &options);
    if (!NT_SUCCESS(status)) Log(kLevelDbg, "Failed to UdecxUsbDevicePlugIn %d", status);
  }
  if (NT_SUCCESS(status)) {
    Log(kLevelDbg, "Usb_ReadDescriptorsAndPlugIn ends successfully");
  } else {
    TearDownUdecx(device);
  }
  return status;
}

// The entry leaves the table before anything is destroyed, so a new Lookup can no longer reach the
// record. The port is released first because its number is read from the record that DestroyRecord
// frees.
NTSTATUS DetachUsbDevice(UsbDeviceManager* manager, USHORT channelId, ULONG deviceId) {
  Log(kLevelDbg, "Starting DetachUsbDevice channel %d, device %d", channelId,
      static_cast<int>(deviceId));
  const ULONG key = DeviceKey(channelId, deviceId);
  NTSTATUS status = STATUS_SUCCESS;
  void* value = nullptr;
  WdfSpinLockAcquire(manager->tableLock);
  const bool found = DriverHashRemove(&manager->devices, key, &value);
  if (found) Log(kLevelDbg, "RemoveFromDevices: Removing device with id %d", static_cast<int>(key));
  WdfSpinLockRelease(manager->tableLock);
  if (!found) {
    Log(kLevelDbg, "DetachUsbDevice: Device with id %d not found", static_cast<int>(key));
    status = STATUS_INVALID_PARAMETER;
  } else {
    auto* device = static_cast<EmulatedUsbDevice*>(value);
    Log(kLevelDbg, "DetachUsbDevice: Detaching device with id %d", static_cast<int>(key));
    device->manager = nullptr;
    ReleasePort(manager, device->port);
    DestroyRecord(device);
  }
  Log(kLevelDbg, "Ending DetachUsbDevice channel %d, device %d", channelId,
      static_cast<int>(deviceId));
  return status;
}

// The whole address is compared, so 0x81 and 0x01 are different endpoints. A device that is
// attached but not plugged in has neither a control endpoint nor interfaces, and the result is
// null.
UsbEndpoint* GetEndpoint(UsbDeviceManager* manager, USHORT channelId, ULONG deviceId,
                         UCHAR address) {
  EmulatedUsbDevice* device = Lookup(manager, DeviceKey(channelId, deviceId));
  if (!device) {
    Log(kLevelDbg, "GetEndpoint: Device not found");
    return nullptr;
  }
  if ((address & 0x7F) == 0) return device->control;
  return FindEndpoint(device, [address](UsbInterface*, UsbEndpoint* endpoint) {
    return endpoint->bEndpointAddress == address;
  });
}

// The devices are independent: one that fails is torn down and stays in the table, and the walk
// goes on to the next.
void PluginAll(UsbDeviceManager* manager) {
  Log(kLevelDbg, "PluginAll()");
  ForEachDevice(manager, [](EmulatedUsbDevice* device) { Usb_ReadDescriptorsAndPlugIn(device); });
}

// Port, definition and table entry survive, which lets PluginAll rebuild each device at the same
// port.
void Usb_Disconnect(UsbDeviceManager* manager) {
  Log(kLevelDbg, "Usb_Disconnect starts");
  ForEachDevice(manager, [](EmulatedUsbDevice* device) { TearDownUdecx(device); });
}

void Usb_Destroy(UsbDeviceManager* manager) {
  Log(kLevelDbg, "Detach All USB Devices");
  ForEachDevice(manager, [](EmulatedUsbDevice* device) {
    device->manager = nullptr;
    DestroyRecord(device);
  });
  // The records are already gone, so only the entries are cleared here. The ports are then reset
  // together instead of through ReleasePort for each device.
  DriverHashClear(&manager->devices, nullptr);
  manager->portsTaken = 0;
  for (ULONG& port : manager->ports) port = 0;
  Log(kLevelDbg, "Usb_Destroy ends");
}

}  // namespace zarn::usbdriver
