/*
 * Decides from a device's USB descriptors and three flags whether the device is turned away.
 * IsDeviceTypeRejected makes the decision: it first compares the descriptors with the two gamepad
 * tables, then requires a HID device class and nothing but HID interfaces, and then picks the flag
 * that applies. FIDO keys are told from other HID devices by walking their report descriptors item
 * by item with NextHidItem. The functions keep no state, so the result depends only on the
 * definition and the flags.
 */
#include "zarn/usb/server/DeviceTypePolicy.h"

#include <cstring>

namespace zarn::usb::dll::server {

const uint8_t kGamepadDeviceDescriptor[18] = {0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x08, 0x5E,
                                              0x04, 0x8E, 0x02, 0x14, 0x01, 0x01, 0x02, 0x03, 0x01};
const uint8_t kGamepadConfigDescriptor[153] = {
    0x09, 0x02, 0x99, 0x00, 0x04, 0x01, 0x00, 0xA0, 0xFA, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x5D,
    0x01, 0x00, 0x11, 0x21, 0x00, 0x01, 0x01, 0x25, 0x81, 0x14, 0x00, 0x00, 0x00, 0x00, 0x13, 0x01,
    0x08, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x20, 0x00, 0x04, 0x07, 0x05, 0x01, 0x03, 0x20, 0x00,
    0x08, 0x09, 0x04, 0x01, 0x00, 0x04, 0xFF, 0x5D, 0x03, 0x00, 0x1B, 0x21, 0x00, 0x01, 0x01, 0x01,
    0x82, 0x40, 0x01, 0x02, 0x20, 0x16, 0x83, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x03, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x05, 0x82, 0x03, 0x20, 0x00, 0x02, 0x07, 0x05, 0x02, 0x03,
    0x20, 0x00, 0x04, 0x07, 0x05, 0x83, 0x03, 0x20, 0x00, 0x40, 0x07, 0x05, 0x03, 0x03, 0x20, 0x00,
    0x10, 0x09, 0x04, 0x02, 0x00, 0x01, 0xFF, 0x5D, 0x02, 0x00, 0x09, 0x21, 0x00, 0x01, 0x01, 0x22,
    0x84, 0x07, 0x00, 0x07, 0x05, 0x84, 0x03, 0x20, 0x00, 0x10, 0x09, 0x04, 0x03, 0x00, 0x00, 0xFF,
    0xFD, 0x13, 0x04, 0x06, 0x41, 0x00, 0x01, 0x01, 0x03};

namespace {

// The size is compared first, so memcmp reads only bytes that both sides have.
bool Equals(const std::string& bytes, const uint8_t* expected, size_t size) {
  return bytes.size() == size && std::memcmp(bytes.data(), expected, size) == 0;
}

}  // namespace

// A caller starts with position 0 and calls again until it gets nothing. When the item's data does
// not fit, position has already moved past the prefix: with 26 FF at the end, the prefix asks for
// two bytes, one is left, and the walk stops.
std::optional<HidItem> NextHidItem(std::string_view data, size_t& position) {
  if (position >= data.size()) return std::nullopt;
  const uint8_t prefix = static_cast<uint8_t>(data[position++]);
  // The two low bits give the data size, where 3 stands for four bytes; sizes 0, 1 and 2 stand for
  // themselves.
  const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
  if (size > data.size() - position) return std::nullopt;
  // Prefix 0x06 is binary 0000 01 10: tag 0, type 1, two data bytes.
  HidItem item{static_cast<uint8_t>((prefix >> 2) & 3), static_cast<uint8_t>(prefix >> 4), size, 0};
  // The lowest byte comes first, so D0 F1 becomes 0xD0 + (0xF1 << 8) = 0xF1D0.
  for (size_t i = 0; i < size; ++i)
    item.value |= uint32_t(static_cast<uint8_t>(data[position + i])) << (8 * i);
  position += size;
  return item;
}

bool HasFidoReportDescriptor(const proto::DeviceDefinition& definition) {
  for (const auto& descriptor : definition.genericdescriptors()) {
    if (descriptor.type() != kHidReportDescriptorType || descriptor.data().empty()) continue;
    size_t position = 0;
    while (auto item = NextHidItem(descriptor.data(), position)) {
      // Type 1 (global) with tag 0 is the HID Usage Page item. Comparing the decoded value lets
      // the two-byte and the four-byte encoding of the same page both match.
      if (item->type == 1 && item->tag == 0 && item->size > 0 && item->value == kFidoUsagePage)
        return true;
    }
  }
  return false;
}

// A definition without any interface descriptor gives false, because any is set only once a HID
// interface has been seen.
bool HasOnlyHidInterfaces(const proto::DeviceDefinition& definition) {
  bool any = false;
  for (const auto& config : definition.configdescriptors()) {
    const std::string& data = config.data();
    // Descriptors lie end to end, each starting with its length and type.
    for (size_t at = 0; at + 1 < data.size();) {
      const uint8_t length = static_cast<uint8_t>(data[at]);
      // A length of 0 would keep the loop at the same offset forever, and a length of 1 could not
      // even cover the type byte.
      if (length < 2) return false;
      if (static_cast<uint8_t>(data[at + 1]) == 4) {
        // An interface descriptor (type 4) has nine bytes with its class at offset 5. One that is
        // shorter, or cut off before the class, fails the whole definition.
        if (length < 9 || at + 5 >= data.size()) return false;
        if (static_cast<uint8_t>(data[at + 5]) != kHidInterfaceClass) return false;
        any = true;
      }
      at += length;
    }
  }
  return any;
}

bool HasHidDeviceClass(const proto::DeviceDefinition& definition) {
  // bDeviceClass is byte 4; the driver fills a short descriptor with zeros, so a missing byte
  // is class 0 there too.
  const std::string& data = definition.devicedescriptor().data();
  const uint8_t deviceClass = data.size() > 4 ? static_cast<uint8_t>(data[4]) : 0;
  return deviceClass == 0 || deviceClass == kHidInterfaceClass;
}

bool IsExactGamepad(const proto::DeviceDefinition& definition) {
  return Equals(definition.devicedescriptor().data(), kGamepadDeviceDescriptor,
                sizeof kGamepadDeviceDescriptor) &&
         definition.configdescriptors_size() == 1 &&
         Equals(definition.configdescriptors(0).data(), kGamepadConfigDescriptor,
                sizeof kGamepadConfigDescriptor);
}

bool IsDeviceTypeRejected(const proto::DeviceDefinition& definition, bool hid, bool gamepad,
                          bool fido) {
  // The exact gamepad is settled before the HID checks, so its own flag alone decides and those
  // checks cannot turn it away.
  if (IsExactGamepad(definition)) return !gamepad;
  // Only HID devices may be plugged in: a storage, hub or vendor device must not pass as "hid",
  // neither by its interfaces nor by the class its device descriptor declares.
  if (!HasHidDeviceClass(definition) || !HasOnlyHidInterfaces(definition)) return true;
  // With every flag on, the FIDO scan below could not change the answer, so it is skipped.
  if (hid && gamepad && fido) return false;
  // A FIDO key answers to the fido flag alone: it is rejected with fido off even if hid is on, and
  // admitted with fido on even if hid is off.
  if (HasFidoReportDescriptor(definition)) return !fido;
  return !hid;
}

}  // namespace zarn::usb::dll::server
