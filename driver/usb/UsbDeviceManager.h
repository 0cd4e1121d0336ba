#pragma once

// The emulated devices of one controller: the table of devices registered through the driver
// channel (keyed by the registering handle's channel id and the device id), the ports they are
// plugged in at, and each device's interfaces and endpoints as the class extension's objects.

#include "DriverSupport.h"
#include "wdk/UdeCx.h"

namespace zarn::usbdriver {

struct UsbEndpoint;
struct UsbUserModeChannel;
struct UsbDeviceDefinition;

// One slot per USB 2.0 port of the controller: every device is plugged in as USB 2.0 at its
// slot's number, so a port the controller does not have is never handed out.
inline constexpr ULONG kPortCount = 16;

struct UsbDeviceManager {
  WDFDEVICE controller;
  UsbUserModeChannel* channel;  // where the endpoints send transfers for user mode
  WDFSPINLOCK tableLock;
  WDFSPINLOCK portLock;
  DriverHashTable devices;  // device key -> EmulatedUsbDevice*
  ULONG ports[kPortCount];  // 0 free, 1 taken
  ULONG portsTaken;
};

struct UsbInterface {
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
  struct EmulatedUsbDevice* device;
  PoolBuffer bytes;     // its interface descriptor and everything up to the next one
  SlotArray endpoints;  // of UsbEndpoint*; slots null until parsed
  bool parsed;
};

struct EmulatedUsbDevice {
  UsbDeviceManager* manager;  // while in the table
  RefHolder* definition;      // of UsbDeviceDefinition
  SlotArray interfaces;       // of UsbInterface*
  ULONG deviceId;
  ULONG channelId;
  ULONG port;
  WDFDEVICE controller;
  PUDECXUSBDEVICE_INIT init;  // until UdecxUsbDeviceCreate consumes it
  UDECXUSBDEVICE device;      // while created (plugged in)
  UsbEndpoint* control;       // the default control endpoint, while created
};

inline ULONG DeviceKey(USHORT channelId, ULONG deviceId) {
  return (static_cast<ULONG>(channelId) << 16) | (deviceId & 0xFFFF);
}
inline const UsbDeviceDefinition* DefinitionOf(const EmulatedUsbDevice* device) {
  return static_cast<const UsbDeviceDefinition*>(device->definition->object);
}

UsbDeviceManager* UsbDeviceManagerCreate(WDFDEVICE controller);
void UsbDeviceManagerFree(UsbDeviceManager* manager);

// Takes a port and enters the device in the table (with its class extension init); the record
// holds one more reference to the definition.
NTSTATUS AttachUsbDevice(UsbDeviceManager* manager, RefHolder* definition,
                         EmulatedUsbDevice** device, USHORT channelId);
// Creates the class extension's device with its endpoints and plugs it in at its port. A failure
// leaves nothing of the class extension's behind, so that a later attempt starts afresh.
NTSTATUS Usb_ReadDescriptorsAndPlugIn(EmulatedUsbDevice* device);
// Plugs the device out, removes it from the table, frees its port and destroys it.
NTSTATUS DetachUsbDevice(UsbDeviceManager* manager, USHORT channelId, ULONG deviceId);
// The endpoint of the address (direction bit included; 0 or 0x80 the default one), or null.
UsbEndpoint* GetEndpoint(UsbDeviceManager* manager, USHORT channelId, ULONG deviceId,
                         UCHAR address);

// Every emulated device is plugged in again (D0 entry from D3 final).
void PluginAll(UsbDeviceManager* manager);
// Every emulated device is plugged out of the class extension, its record kept (D3 final).
void Usb_Disconnect(UsbDeviceManager* manager);
// Destroys every device record; the manager itself is freed with UsbDeviceManagerFree.
void Usb_Destroy(UsbDeviceManager* manager);

}  // namespace zarn::usbdriver
