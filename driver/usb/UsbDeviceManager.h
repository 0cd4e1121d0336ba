#pragma once

// The table of emulated devices and ports of one controller. Until the devices themselves are
// emulated, the manager only records what the frame and the channel ask of it, in order, so
// that their part of the work can be checked.

#include "DriverSupport.h"

namespace zarn::usbdriver {

enum class UsbDeviceManagerCall : UCHAR { kPluginAll, kDisconnect, kDetach };

struct UsbDeviceManagerRecord {
  UsbDeviceManagerCall call;
  USHORT channelId;  // kDetach only
  ULONG deviceId;    // kDetach only
};

struct UsbDeviceManager {
  WDFSPINLOCK lock;
  DriverList records;  // of UsbDeviceManagerRecord*
};

UsbDeviceManager* UsbDeviceManagerCreate();
// Every emulated device is plugged in again (first D0 entry).
void PluginAll(UsbDeviceManager* manager);
// Every emulated device is plugged out of the class extension, its record kept (D3 final).
void Usb_Disconnect(UsbDeviceManager* manager);
// Removes the device the channel registered under the id.
NTSTATUS DetachUsbDevice(UsbDeviceManager* manager, USHORT channelId, ULONG deviceId);
// Destroys every device record; the manager itself is freed with UsbDeviceManagerFree.
void Usb_Destroy(UsbDeviceManager* manager);
void UsbDeviceManagerFree(UsbDeviceManager* manager);

}  // namespace zarn::usbdriver
