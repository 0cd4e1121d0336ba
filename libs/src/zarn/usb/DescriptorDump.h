#pragma once

#include <string>

#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb {

// Readable text of the raw USB descriptors of a device definition, for the log. The bytes come
// from the viewer: every printer reads only the bytes received, whatever lengths they claim.
// Values print in decimal, one-byte fields as 8-bit and two-byte fields as little-endian 16-bit
// numbers; an absent scalar prints as "?". No state; any thread.

// "DeviceDescriptor\n" and the device descriptor, then each configuration set, string and
// generic descriptor under a heading with its count.
std::string describeDescriptorSet(const proto::DeviceDefinition& definition);
// The fourteen fields of the 18-byte device descriptor, one a line; bytes after the 18th are
// not shown. Fewer than 18 bytes: "  Invalid data size\n".
std::string describeDeviceDescriptor(const proto::DeviceDescriptor& descriptor);
// The 9-byte configuration header, then a walk of the interface, endpoint and HID descriptors
// behind it. The walk stops with "  Invalid descriptor size\n" at a length byte 0, at a length
// that runs past the end, or when a single byte remains.
std::string describeConfigDescriptor(const proto::ConfigDescriptor& descriptor);
// Id and language, then the data as a hexDump.
std::string describeStringDescriptor(const proto::StringDescriptor& descriptor);
// Type and index, then the data as a hexDump.
std::string describeGenericDescriptor(const proto::GenericDescriptor& descriptor);

}  // namespace zarn::usb
