#pragma once

// The HID class driver's interface to a minidriver below it: the internal I/O control codes it
// sends, the transfer packet that carries a report, and the descriptors and identity a
// minidriver answers with.

#include "wdk/WdfMemory.h"

namespace wdk {

// Internal device controls of the HID class (device type 0xB).
constexpr ULONG IOCTL_HID_GET_DEVICE_DESCRIPTOR = 0xB0003;
constexpr ULONG IOCTL_HID_GET_REPORT_DESCRIPTOR = 0xB0007;
constexpr ULONG IOCTL_HID_READ_REPORT = 0xB000B;
constexpr ULONG IOCTL_HID_WRITE_REPORT = 0xB000F;
constexpr ULONG IOCTL_HID_GET_STRING = 0xB0013;
constexpr ULONG IOCTL_HID_ACTIVATE_DEVICE = 0xB001F;
constexpr ULONG IOCTL_HID_DEACTIVATE_DEVICE = 0xB0023;
constexpr ULONG IOCTL_HID_GET_DEVICE_ATTRIBUTES = 0xB0027;
constexpr ULONG IOCTL_HID_SEND_IDLE_NOTIFICATION_REQUEST = 0xB002B;
constexpr ULONG IOCTL_HID_SET_FEATURE = 0xB0191;
constexpr ULONG IOCTL_HID_GET_FEATURE = 0xB0192;
constexpr ULONG IOCTL_HID_SET_OUTPUT_REPORT = 0xB0195;
constexpr ULONG IOCTL_HID_GET_OUTPUT_REPORT = 0xB019E;
constexpr ULONG IOCTL_HID_GET_INPUT_REPORT = 0xB01A2;
constexpr ULONG IOCTL_HID_GET_INDEXED_STRING = 0xB01E2;

// The string ids of IOCTL_HID_GET_STRING (the low 16 bits of the request's input value; the
// high 16 bits are the language).
constexpr ULONG HID_STRING_ID_IMANUFACTURER = 14;
constexpr ULONG HID_STRING_ID_IPRODUCT = 15;
constexpr ULONG HID_STRING_ID_ISERIALNUMBER = 16;

constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206);

// A report travelling between the class and the minidriver: the class puts it in the request's
// user buffer.
struct HID_XFER_PACKET {
  PUCHAR reportBuffer;
  ULONG reportBufferLen;
  UCHAR reportId;
};
using PHID_XFER_PACKET = HID_XFER_PACKET*;

struct HID_DEVICE_ATTRIBUTES {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
  USHORT Reserved[11];
};
static_assert(sizeof(HID_DEVICE_ATTRIBUTES) == 32);

// The HID descriptor of the device class definition, packed as on the wire (9 bytes with one
// class descriptor).
#pragma pack(push, 1)
struct HID_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdHID;
  UCHAR bCountry;
  UCHAR bNumDescriptors;
  struct HID_DESCRIPTOR_DESC_LIST {
    UCHAR bReportType;
    USHORT wReportLength;
  } DescriptorList[1];
};
#pragma pack(pop)
static_assert(sizeof(HID_DESCRIPTOR) == 9);
constexpr UCHAR HID_HID_DESCRIPTOR_TYPE = 0x21;
constexpr UCHAR HID_REPORT_DESCRIPTOR_TYPE = 0x22;

}  // namespace wdk
