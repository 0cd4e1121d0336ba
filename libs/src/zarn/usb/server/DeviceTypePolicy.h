#pragma once

// Which offered USB devices the host lets a viewer plug in: HID devices, one gamepad model and
// FIDO security keys, each behind its own flag.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb::dll::server {

inline constexpr uint8_t kHidInterfaceClass = 3;
inline constexpr int32_t kHidReportDescriptorType = 0x22;
inline constexpr uint32_t kFidoUsagePage = 0xF1D0;

// The gamepad model the host admits by its exact descriptors.
extern const uint8_t kGamepadDeviceDescriptor[18];
extern const uint8_t kGamepadConfigDescriptor[153];

// One short HID item of a report descriptor.
struct HidItem {
  uint8_t type;
  uint8_t tag;
  size_t size;
  uint32_t value;
};
// The item at `position` of `data`, moving `position` past it; nothing when the data ends or the
// item's data runs past the end.
std::optional<HidItem> NextHidItem(std::string_view data, size_t& position);

// Whether a report descriptor (type 0x22) of the definition declares the FIDO usage page.
bool HasFidoReportDescriptor(const proto::DeviceDefinition& definition);
// Whether every interface of every configuration is a HID interface (and there is at least one).
bool HasOnlyHidInterfaces(const proto::DeviceDefinition& definition);
// Whether the device descriptor declares no device-level class (0: per interface) or HID (3).
bool HasHidDeviceClass(const proto::DeviceDefinition& definition);
bool IsExactGamepad(const proto::DeviceDefinition& definition);
// Whether the policy turns the device away. A device with an interface that is not HID, or whose
// device descriptor declares a class other than 0 or HID, is turned away whatever the flags,
// unless it is the exact gamepad.
bool IsDeviceTypeRejected(const proto::DeviceDefinition& definition, bool hid, bool gamepad,
                          bool fido);

}  // namespace zarn::usb::dll::server
