#pragma once

// The I/O manager's side of a driver that owns its dispatch (a port-class adapter): driver and
// device objects, PnP requests and the few routines such a driver calls beside its port
// library. The sim's DriverHost sends the PnP requests (start, stop, removal) through the
// driver object's IRP_MJ_PNP entry.

#include "wdk/Types.h"

namespace wdk {

struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct IRP;
using PIRP = IRP*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driverObject);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driverObject,
                                        PDEVICE_OBJECT physicalDeviceObject);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
  DRIVER_EXTENSION* DriverExtension;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject;
  PVOID DeviceExtension;
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
};

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  IO_STACK_LOCATION CurrentStackLocation;
  PVOID UserBuffer;  // what the class driver above put there (a HID transfer packet)
};

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(PIRP irp) {
  return &irp->CurrentStackLocation;
}

// Device interfaces of a physical device: registered (not enabled) under the class and the
// reference string; the symbolic link is a string to free with RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClass,
                                   PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName);
void RtlFreeUnicodeString(PUNICODE_STRING string);

}  // namespace wdk
