#pragma once

// The virtual HID mouse: a filter under the HID class that answers the class's internal
// requests from fixed descriptors and a few bytes of state, so that a host without a mouse
// still has a pointing device. It has no source of movement: a periodic timer completes the
// class's pending reads with a report in which nothing moves and no button is down.

#include "wdk/Hid.h"
#include "wdk/Rtl.h"
#include "wdk/Wdf.h"
#include "wdk/WdfMemory.h"
#include "wdk/WdfTimer.h"

namespace zarn::vmouse {

using namespace wdk;

inline constexpr USHORT kVendorId = 0xDEED;
inline constexpr USHORT kProductId = 0xFEED;
inline constexpr USHORT kVersion = 1;

// Three buttons and five bits of padding, relative X and Y, a relative wheel: one 4-byte input
// report without a report id.
inline constexpr UCHAR kReportDescriptor[] = {
    0x05, 0x01,  // usage page Generic Desktop
    0x09, 0x02,  // usage Mouse
    0xA1, 0x01,  // collection Application
    0x09, 0x01,  //   usage Pointer
    0xA1, 0x00,  //   collection Physical
    0x05, 0x09,  //     usage page Button
    0x19, 0x01,  //     usage minimum 1
    0x29, 0x03,  //     usage maximum 3
    0x15, 0x00,  //     logical minimum 0
    0x25, 0x01,  //     logical maximum 1
    0x95, 0x03,  //     report count 3
    0x75, 0x01,  //     report size 1
    0x81, 0x02,  //     input (data, variable, absolute)
    0x95, 0x01,  //     report count 1
    0x75, 0x05,  //     report size 5
    0x81, 0x03,  //     input (constant, variable, absolute)
    0x05, 0x01,  //     usage page Generic Desktop
    0x09, 0x30,  //     usage X
    0x09, 0x31,  //     usage Y
    0x15, 0x81,  //     logical minimum -127
    0x25, 0x7F,  //     logical maximum 127
    0x75, 0x08,  //     report size 8
    0x95, 0x02,  //     report count 2
    0x81, 0x06,  //     input (data, variable, relative)
    0x09, 0x38,  //     usage Wheel
    0x15, 0x81,  //     logical minimum -127
    0x25, 0x7F,  //     logical maximum 127
    0x75, 0x08,  //     report size 8
    0x95, 0x01,  //     report count 1
    0x81, 0x06,  //     input (data, variable, relative)
    0xC0,        //   end collection
    0xC0,        // end collection
};
static_assert(sizeof(kReportDescriptor) == 62);
inline constexpr size_t kInputReportLength = 4;

inline constexpr HID_DESCRIPTOR kHidDescriptor = {
    sizeof(HID_DESCRIPTOR),
    HID_HID_DESCRIPTOR_TYPE,
    0x0100,
    0x00,
    1,
    {{HID_REPORT_DESCRIPTOR_TYPE, sizeof(kReportDescriptor)}}};

inline constexpr WCHAR kManufacturerString[] = u"Zarn Desktop";
inline constexpr WCHAR kProductString[] = u"Zarn Desktop Virtual Mouse Driver";
inline constexpr WCHAR kSerialNumberString[] = u"ZARNVIRTUALMOUSE1";
// IOCTL_HID_GET_INDEXED_STRING answers this index with the product string.
inline constexpr ULONG kProductStringIndex = 5;

// The read timer: first due one second after the device is added (relative, 100 ns units),
// then every five seconds.
inline constexpr LONG64 kReadTimerDueTime = -10'000'000;
inline constexpr ULONG kReadTimerPeriodMs = 5000;

struct DEVICE_CONTEXT {
  WDFDEVICE device;
  WDFQUEUE defaultQueue;
  WDFQUEUE readQueue;
  HID_DEVICE_ATTRIBUTES attributes;
  UCHAR dataByte;  // the last write report's data byte
  HID_DESCRIPTOR hidDescriptor;
  const UCHAR* reportDescriptor;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, GetDeviceContext)

struct QUEUE_CONTEXT {
  WDFQUEUE queue;
  DEVICE_CONTEXT* deviceContext;
  UCHAR outputReport;  // the last output report's byte
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QUEUE_CONTEXT, GetQueueContext)

struct MANUAL_QUEUE_CONTEXT {
  WDFQUEUE queue;
  DEVICE_CONTEXT* deviceContext;
  WDFTIMER timer;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MANUAL_QUEUE_CONTEXT, GetManualQueueContext)

NTSTATUS MouseEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
void MouseEvtInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength,
                                   size_t inputLength, ULONG ioControlCode);
void MouseReadTimerTick(WDFTIMER timer);
// Copies `count` bytes into the request's output and sets the information to the count;
// STATUS_INVALID_BUFFER_SIZE when the output is smaller.
NTSTATUS CopyToRequest(WDFREQUEST request, const void* source, size_t count);

}  // namespace zarn::vmouse

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath);
