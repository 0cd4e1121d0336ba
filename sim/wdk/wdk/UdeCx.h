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

// ---- Emulated USB devices ----
// A device is built from an init structure (descriptors, callbacks, speed, endpoint type), created
// as an object under the controller, given its simple endpoints (each with the driver's queue,
// which receives the device's URBs for it), then plugged in at a USB 2.0 or 3.0 port. The class
// extension answers the standard descriptor requests of the default endpoint from the
// descriptors of the init (device, configuration, strings); every other URB goes to the queue of
// its endpoint.
ZARN_WDK_DECLARE_HANDLE(UDECXUSBDEVICE);
ZARN_WDK_DECLARE_HANDLE(UDECXUSBENDPOINT);
struct UDECXUSBDEVICE_INIT;
using PUDECXUSBDEVICE_INIT = UDECXUSBDEVICE_INIT*;
struct UDECXUSBENDPOINT_INIT;
using PUDECXUSBENDPOINT_INIT = UDECXUSBENDPOINT_INIT*;

enum UDECX_USB_DEVICE_SPEED : uint32_t {
  UdecxUsbLowSpeed = 0,
  UdecxUsbFullSpeed = 1,
  UdecxUsbHighSpeed = 2,
  UdecxUsbSuperSpeed = 3,
};
enum UDECX_ENDPOINT_TYPE : uint32_t {
  UdecxEndpointTypeDynamic = 0,
  UdecxEndpointTypeSimple = 1,
};
enum UDECX_USB_DEVICE_WAKE_SETTING : uint32_t {
  UdecxUsbDeviceWakeDisabled = 0,
  UdecxUsbDeviceWakeEnabled = 1,
};
enum UDECX_USB_DEVICE_FUNCTION_POWER : uint32_t {
  UdecxUsbDeviceFunctionNotSuspended = 0,
  UdecxUsbDeviceFunctionSuspended = 1,
};
using PFN_UDECX_USB_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE controller, UDECXUSBDEVICE device);
using PFN_UDECX_USB_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE controller, UDECXUSBDEVICE device,
                                                  UDECX_USB_DEVICE_WAKE_SETTING wake);
using PFN_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE =
    NTSTATUS (*)(WDFDEVICE controller, UDECXUSBDEVICE device, ULONG interfaceNumber,
                 UDECX_USB_DEVICE_FUNCTION_POWER power);
struct UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS {
  ULONG Size;
  PVOID EvtUsbDeviceEndpointsConfigure;
  PVOID EvtUsbDeviceDefaultEndpointAdd;
  PVOID EvtUsbDeviceEndpointAdd;
  PFN_UDECX_USB_DEVICE_D0_ENTRY EvtUsbDeviceLinkPowerEntry;
  PFN_UDECX_USB_DEVICE_D0_EXIT EvtUsbDeviceLinkPowerExit;
  PFN_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE EvtUsbDeviceSetFunctionSuspendAndWake;
};
inline void UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS_INIT(
    UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS* callbacks) {
  *callbacks = {};
  callbacks->Size = sizeof(UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS);
}

// Null when out of memory (fault "UdecxUsbDeviceInitAllocate") or `controller` is not an
// emulated host controller.
PUDECXUSBDEVICE_INIT UdecxUsbDeviceInitAllocate(WDFDEVICE controller);
void UdecxUsbDeviceInitFree(PUDECXUSBDEVICE_INIT init);
void UdecxUsbDeviceInitSetStateChangeCallbacks(PUDECXUSBDEVICE_INIT init,
                                               const UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS* cb);
void UdecxUsbDeviceInitSetSpeed(PUDECXUSBDEVICE_INIT init, UDECX_USB_DEVICE_SPEED speed);
void UdecxUsbDeviceInitSetEndpointsType(PUDECXUSBDEVICE_INIT init, UDECX_ENDPOINT_TYPE type);
// A device (18 bytes, type 1) or configuration descriptor (type 2, wTotalLength = length).
NTSTATUS UdecxUsbDeviceInitAddDescriptor(PUDECXUSBDEVICE_INIT init, const UCHAR* descriptor,
                                         USHORT length);
// A descriptor by index: index 0 of type 3 is the language table.
NTSTATUS UdecxUsbDeviceInitAddDescriptorWithIndex(PUDECXUSBDEVICE_INIT init,
                                                  const UCHAR* descriptor, USHORT length,
                                                  UCHAR index);
NTSTATUS UdecxUsbDeviceInitAddStringDescriptor(PUDECXUSBDEVICE_INIT init, PCUNICODE_STRING text,
                                               UCHAR index, USHORT languageId);
// Consumes the init (`*init` becomes null) on success: the device is an object under the
// controller. Needs a device and a configuration descriptor.
NTSTATUS UdecxUsbDeviceCreate(PUDECXUSBDEVICE_INIT* init, const WDF_OBJECT_ATTRIBUTES* attributes,
                              UDECXUSBDEVICE* device);

struct UDECX_USB_DEVICE_PLUG_IN_OPTIONS {
  ULONG Size;
  ULONG Usb20PortNumber;
  ULONG Usb30PortNumber;
};
inline void UDECX_USB_DEVICE_PLUG_IN_OPTIONS_INIT(UDECX_USB_DEVICE_PLUG_IN_OPTIONS* options) {
  *options = {};
  options->Size = sizeof(UDECX_USB_DEVICE_PLUG_IN_OPTIONS);
}
// Once per device, at a free port within the controller's ports (STATUS_INVALID_PARAMETER
// otherwise); a simple-endpoint device needs its default endpoint and one endpoint per endpoint
// descriptor of its configuration (STATUS_INVALID_DEVICE_STATE otherwise).
NTSTATUS UdecxUsbDevicePlugIn(UDECXUSBDEVICE device, const UDECX_USB_DEVICE_PLUG_IN_OPTIONS* options);
// Plugs the device out (when in) and deletes it with its endpoints.
NTSTATUS UdecxUsbDevicePlugOutAndDelete(UDECXUSBDEVICE device);

// ---- Endpoints ----
using PFN_UDECX_USB_ENDPOINT_RESET = void (*)(UDECXUSBENDPOINT endpoint, WDFREQUEST request);
using PFN_UDECX_USB_ENDPOINT_START = void (*)(UDECXUSBENDPOINT endpoint);
using PFN_UDECX_USB_ENDPOINT_PURGE = void (*)(UDECXUSBENDPOINT endpoint);
struct UDECX_USB_ENDPOINT_CALLBACKS {
  ULONG Size;
  PFN_UDECX_USB_ENDPOINT_RESET EvtUsbEndpointReset;
  PFN_UDECX_USB_ENDPOINT_START EvtUsbEndpointStart;
  PFN_UDECX_USB_ENDPOINT_PURGE EvtUsbEndpointPurge;
};
inline void UDECX_USB_ENDPOINT_CALLBACKS_INIT(UDECX_USB_ENDPOINT_CALLBACKS* callbacks,
                                              PFN_UDECX_USB_ENDPOINT_RESET reset) {
  *callbacks = {};
  callbacks->Size = sizeof(UDECX_USB_ENDPOINT_CALLBACKS);
  callbacks->EvtUsbEndpointReset = reset;
}
PUDECXUSBENDPOINT_INIT UdecxUsbSimpleEndpointInitAllocate(UDECXUSBDEVICE device);
void UdecxUsbEndpointInitFree(PUDECXUSBENDPOINT_INIT init);
void UdecxUsbEndpointInitSetEndpointAddress(PUDECXUSBENDPOINT_INIT init, UCHAR address);
void UdecxUsbEndpointInitSetCallbacks(PUDECXUSBENDPOINT_INIT init,
                                      const UDECX_USB_ENDPOINT_CALLBACKS* callbacks);
// Consumes the init on success; a reset callback is required, an address taken on the device
// fails with STATUS_INVALID_PARAMETER.
NTSTATUS UdecxUsbEndpointCreate(PUDECXUSBENDPOINT_INIT* init, const WDF_OBJECT_ATTRIBUTES* attributes,
                                UDECXUSBENDPOINT* endpoint);
void UdecxUsbEndpointSetWdfIoQueue(UDECXUSBENDPOINT endpoint, WDFQUEUE queue);

// ---- URBs ----
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
using USBD_STATUS = LONG;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004);
struct WDF_USB_CONTROL_SETUP_PACKET {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};
// STATUS_INVALID_PARAMETER for a URB that is not a control transfer.
NTSTATUS UdecxUrbRetrieveControlSetupPacket(WDFREQUEST request,
                                            WDF_USB_CONTROL_SETUP_PACKET* setup);
// The URB's transfer buffer; STATUS_INVALID_PARAMETER when it has none.
NTSTATUS UdecxUrbRetrieveBuffer(WDFREQUEST request, UCHAR** buffer, ULONG* length);
void UdecxUrbSetBytesCompleted(WDFREQUEST request, ULONG bytes);
// Completes the URB: with an NT status (its USB status follows from it), or with a USB status.
void UdecxUrbCompleteWithNtStatus(WDFREQUEST request, NTSTATUS status);
void UdecxUrbComplete(WDFREQUEST request, USBD_STATUS status);

}  // namespace wdk
