#pragma once

// Device definitions as the host's channel sends them to the USB emulation driver: a HID mouse
// and the descriptors to build others from, and where the mouse shows once plugged in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/DevicesSim.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usbdriver::testing {

inline std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline std::vector<uint8_t> MouseDeviceDescriptor() {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6D, 0x04, 0x77, 0xC0, 0x00, 0x01, 1, 2, 0, 1};
}

// A configuration: the 9-byte header (wTotalLength from the parts) and the parts behind it.
inline std::vector<uint8_t> Configuration(const std::vector<std::vector<uint8_t>>& parts,
                                          uint8_t interfaces = 1) {
  std::vector<uint8_t> bytes{9, 2, 0, 0, interfaces, 1, 0, 0xA0, 50};
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  bytes[2] = static_cast<uint8_t>(bytes.size());
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}
inline std::vector<uint8_t> Interface(uint8_t number, uint8_t alternate, uint8_t endpoints,
                                      uint8_t cls = 3) {
  return {9, 4, number, alternate, endpoints, cls, 1, 2, 0};
}
inline std::vector<uint8_t> Endpoint(uint8_t address, uint8_t attributes = 3) {
  return {7, 5, address, attributes, 8, 0, 10};
}
inline std::vector<uint8_t> HidDescriptor(uint16_t reportLength) {
  return {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(reportLength),
          static_cast<uint8_t>(reportLength >> 8)};
}
inline std::vector<uint8_t> Report(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> report(size);
  for (size_t i = 0; i < size; ++i) report[i] = static_cast<uint8_t>(i * 3 + seed);
  return report;
}
inline std::string StringDescriptor(std::u16string_view text) {
  std::string bytes{static_cast<char>(2 + text.size() * 2), 3};
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// A HID mouse: class 3, interrupt IN 0x81, strings 1 "Zarn" and 2 "Mouse", one report
// descriptor for interface 0.
inline usb::proto::UserToKernelMessage AddMouse(int32_t id, size_t reportSize = 52) {
  usb::proto::UserToKernelMessage message;
  auto* device = message.mutable_adddevicemessage()->mutable_device();
  device->set_id(id);
  auto* definition = device->mutable_definition();
  definition->mutable_devicedescriptor()->set_data(Text(MouseDeviceDescriptor()));
  definition->add_configdescriptors()->set_data(Text(Configuration(
      {Interface(0, 0, 1), HidDescriptor(static_cast<uint16_t>(reportSize)), Endpoint(0x81)})));
  auto* manufacturer = definition->add_stringdescriptors();
  manufacturer->set_id(1);
  manufacturer->set_data(StringDescriptor(u"Zarn"));
  auto* product = definition->add_stringdescriptors();
  product->set_id(2);
  product->set_data(StringDescriptor(u"Mouse"));
  auto* report = definition->add_genericdescriptors();
  report->set_index(0);
  report->set_type(0x22);
  report->set_data(Text(Report(reportSize)));
  return message;
}

// Whether a device with the mouse's hardware id is in the device tree (of every process).
inline bool MouseInTree() {
  for (const auto& device : win32::sim::Devices())
    for (const auto& id : device.hardwareIds)
      if (id == "USB\\VID_046D&PID_C077") return true;
  return false;
}

}  // namespace zarn::usbdriver::testing
