#pragma once

#include <cstddef>
#include <string_view>

#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb {

// The USB emulation driver decodes its messages into fixed-size structures (nanopb, sized by
// zarn.usb.options); a message beyond any of these bounds does not decode in the driver, which then
// carries nothing out and sends no answer. The host's own encoder has no bounds, so whatever it
// forwards to the driver is checked here first.
//
// One row per bound: the field as "<Message>.<field>", and the most bytes (bytes fields) or
// entries (repeated fields) the driver accepts. Every row but GenericDescriptor.data is a
// max_size or max_count of the options file (a test keeps the two equal); GenericDescriptor.data
// is a decode callback there, read into a buffer of its own length, which the driver caps.
struct DriverBound {
  std::string_view field;
  size_t limit;
};

inline constexpr DriverBound kDriverBounds[] = {
    {"DeviceDescriptor.data", 18},
    {"ConfigDescriptor.data", 512},
    {"StringDescriptor.data", 256},
    {"DeviceDefinition.configDescriptors", 3},
    {"DeviceDefinition.stringDescriptors", 8},
    {"DeviceDefinition.genericDescriptors", 5},
    {"GenericDescriptor.data", 4096},
    {"UsbTransferMessage.data", 1024},
    {"SimplePacketMessage.data", 1024},
    {"GetFromKernelResponse.data", 512},
    {"ListDevicesResponse.devices", 10},
};

// The bound of a field of the table; a name that is not in it does not compile.
consteval size_t DriverLimit(std::string_view field) {
  for (const DriverBound& bound : kDriverBounds) {
    if (bound.field == field) return bound.limit;
  }
  throw "not a bound of the driver";
}

// Whether the driver can decode the message, by the table above. An absent member is within
// bounds. Unknown fields the message carries are not looked at.
bool WithinDriverBounds(const proto::UsbTransferMessage& transfer);
bool WithinDriverBounds(const proto::AddDeviceMessage& add);
// Every member of the message, each as above.
bool WithinDriverBounds(const proto::UserToKernelMessage& message);

}  // namespace zarn::usb
