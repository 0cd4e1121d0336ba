#pragma once

// The user-to-kernel request: registering a device from its definition, removing it, answers to
// control transfers and IN data for interrupt endpoints; and the kernel's copy of a device's
// definition, from which the emulated device is built and HID report descriptors are answered.

#include "DriverSupport.h"
#include "UsbUserModeChannel.h"

namespace zarn::usbdriver {

// The language of every string the driver keeps: English (United States).
inline constexpr USHORT kStringLanguage = 0x0409;
// The most bytes of one generic (class) descriptor.
inline constexpr size_t kMaxGenericDescriptor = 4096;
inline constexpr ULONG kGenericSlots = 5;

struct UsbStringRecord {
  UCHAR index;
  USHORT language;
  UNICODE_STRING text;  // its own copy
};

struct UsbGenericRecord {
  UCHAR index;
  UCHAR type;
  PoolBuffer data;
};

struct UsbDeviceDefinition {
  ULONG deviceId;
  PoolBuffer deviceDescriptor;  // 18 bytes
  PoolBuffer configuration;     // the first configuration, its wTotalLength within its bytes
  DriverHashTable strings;      // (language << 16) | index -> UsbStringRecord*
  DriverList generics;          // of UsbGenericRecord*, in arrival order
};

struct UserToKernelExchange {
  zarn_usb_proto_UserToKernelMessage message;
  zarn_usb_proto_UserToKernelResponse response;
};

// The first generic record of the type and index, or null.
const UsbGenericRecord* FindGeneric(const UsbDeviceDefinition* definition, UCHAR type, UCHAR index);

// Serves an IOCTL_USBEMU_USER_TO_KERNEL request of the handle's queue; false when the request
// is not one it can carry out (undecodable, or none of its four fields), for the caller to refuse.
bool HandleUserToKernelMessage(UsbUserModeChannel* channel, UsbUserModeMessageQueue* queue,
                               WDFREQUEST request, const void* input, size_t inputLength);

}  // namespace zarn::usbdriver
