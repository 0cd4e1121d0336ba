#pragma once

// The USB device emulation class extension: the emulated host controller on a framework device.
// The controller's own user I/O controls are not modelled: UdeCx declines every request, which
// then stays the driver's.

#include "wdk/Wdf.h"

namespace wdk {

using PFN_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY =
    NTSTATUS (*)(WDFDEVICE device, const GUID* capabilityType, ULONG outputBufferLength,
                 PVOID outputBuffer, ULONG* resultLength);
using PFN_UDECX_WDF_DEVICE_RESET = void (*)(WDFDEVICE device);

enum UDECX_WDF_DEVICE_RESET_ACTION : uint32_t {
  UdecxWdfDeviceResetActionResetEachUsbDevice = 0,
  UdecxWdfDeviceResetActionResetWdfDevice = 1,
};

struct UDECX_WDF_DEVICE_CONFIG {
  ULONG Size;
  PFN_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY EvtUdecxWdfDeviceQueryUsbCapability;
  PFN_UDECX_WDF_DEVICE_RESET EvtUdecxWdfDeviceReset;
  UDECX_WDF_DEVICE_RESET_ACTION ResetAction;
  USHORT NumberOfUsb20Ports;
  USHORT NumberOfUsb30Ports;
};
inline void UDECX_WDF_DEVICE_CONFIG_INIT(UDECX_WDF_DEVICE_CONFIG* config,
                                         PFN_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY query) {
  *config = {};
  config->Size = sizeof(UDECX_WDF_DEVICE_CONFIG);
  config->EvtUdecxWdfDeviceQueryUsbCapability = query;
  config->NumberOfUsb20Ports = 1;
  config->NumberOfUsb30Ports = 1;
}

// Before WdfDeviceCreate.
NTSTATUS UdecxInitializeWdfDeviceInit(PWDFDEVICE_INIT deviceInit);
// Makes the device an emulated host controller. Needs the init above, a capability callback
// and 1 to 30 ports of each kind (STATUS_INVALID_PARAMETER otherwise); once per device.
NTSTATUS UdecxWdfDeviceAddUsbDeviceEmulation(WDFDEVICE device,
                                             const UDECX_WDF_DEVICE_CONFIG* config);
// TRUE when the class extension took the request (never, see above).
BOOLEAN UdecxWdfDeviceTryHandleUserIoctl(WDFDEVICE device, WDFREQUEST request);

}  // namespace wdk
