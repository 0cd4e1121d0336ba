#pragma once

// The USB emulation driver's frame: its entry, the emulated host controller device with its
// name, security, device interface and default queue, and the top-level I/O control dispatch.

#include "DriverSupport.h"
#include "UsbDeviceManager.h"
#include "UsbUserModeChannel.h"
#include "wdk/UdeCx.h"

namespace zarn::usbdriver {

// The controller's context.
struct UDECX_USBCONTROLLER_CONTEXT {
  UsbDeviceManager* manager;
  UsbUserModeChannel* channel;
  WDFQUEUE defaultQueue;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(UDECX_USBCONTROLLER_CONTEXT, GetControllerContext)
// Each endpoint's queue: its endpoint.
struct ENDPOINTQUEUE_CONTEXT {
  void* endpoint;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ENDPOINTQUEUE_CONTEXT, GetEndpointQueueContext)
// Each emulated USB device (left empty).
struct USB_CONTEXT {
  void* unused;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(USB_CONTEXT, GetUsbContext)
// Every request: a control URB waiting for user mode holds a reference to its transfer here, for
// its cancellation, which touches nothing else.
struct REQUEST_CONTEXT {
  void* transfer;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, GetRequestContext)

// The interface user mode opens the channel by.
inline constexpr GUID kControllerInterface = {
    0x86580165, 0xFB34, 0x43E4, {0x8A, 0x65, 0x48, 0x45, 0xCC, 0x29, 0xA8, 0xEF}};
inline constexpr WCHAR kControllerInterfaceReference[] = u"GUID_DEVINTERFACE_USB_HOST_CONTROLLER";
// The one capability the controller has.
inline constexpr GUID kSupportedCapability = {
    0x81A885A6, 0xF239, 0x42A2, {0x83, 0x97, 0xA5, 0xD9, 0x5B, 0xEA, 0x69, 0x53}};
// LocalSystem and Administrators only.
inline constexpr WCHAR kControllerSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr WCHAR kDeviceName[] = u"\\Device\\ZarnUsbUde";
inline constexpr USHORT kUsb2Ports = 16;
inline constexpr USHORT kUsb3Ports = 16;

NTSTATUS ZarnUsbUdeEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
void ZarnUsbUdeEvtDriverContextCleanup(WDFOBJECT driver);
NTSTATUS CreateZarnWdfHostDevice(PWDFDEVICE_INIT deviceInit, WDFDEVICE* device);
void ZarnUsbUdeEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength,
                                  size_t inputLength, ULONG ioControlCode);

}  // namespace zarn::usbdriver

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath);
