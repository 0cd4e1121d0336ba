/*
 * Plays the HID class above a minidriver: it asks for the descriptors and attributes, checks each
 * answer, and turns them into a HidDevice that can be listed in the simulated device tree.
 * StartHidClass sends its requests in a fixed order, because the HID descriptor gives the length
 * of the report descriptor, which ParseReportDescriptor then reduces to a HidInputLayout. The
 * resulting hardware id is what AddHidDevice builds the instance id from, and RemoveHidDevice
 * takes that instance id.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "wdk/HidSim.h"
#include "win32/DevicesSim.h"

namespace wdk::sim {

namespace {

std::string UsageName(uint32_t page, uint32_t usage) {
  if (page == 0x01) {
    static const std::map<uint32_t, std::string> kDesktop = {
        {0x30, "X"},  {0x31, "Y"},      {0x32, "Z"},    {0x33, "Rx"},   {0x34, "Ry"},
        {0x35, "Rz"}, {0x36, "Slider"}, {0x37, "Dial"}, {0x38, "Wheel"}};
    if (const auto it = kDesktop.find(usage); it != kDesktop.end()) return it->second;
  }
  // Usages without a name, on this page or another, become hex: page 0x0C, usage 0x238 gives
  // "0C:238". Two full 32-bit values need 18 bytes with the terminator, so the buffer holds them.
  char text[24];
  std::snprintf(text, sizeof text, "%02X:%02X", page, usage);
  return text;
}

}  // namespace

HidInputLayout ParseReportDescriptor(const std::vector<uint8_t>& descriptor, NTSTATUS* status) {
  HidInputLayout layout;
  NTSTATUS result = STATUS_SUCCESS;
  // Global items.
  uint32_t usagePage = 0, reportSize = 0, reportCount = 0, reportId = 0;
  // Local items, cleared by every main item.
  std::vector<uint32_t> usages;
  uint32_t usageMinimum = 0, usageMaximum = 0;
  // Set by either bound, since zero bounds alone can't tell "no range" from a range 0..0, which
  // declares one usage.
  bool range = false;
  int depth = 0;
  std::map<uint32_t, size_t> inputBits;  // by report id
  for (size_t at = 0; at < descriptor.size();) {
    const uint8_t prefix = descriptor[at++];
    if (prefix == 0xFE) {  // a long item: its data size is the next byte
      // Here `at` is on the size byte, followed by a tag byte and the data. The first test must
      // come first, as it guards the read of descriptor[at].
      if (at + 2 > descriptor.size() || at + 2 + descriptor[at] > descriptor.size()) {
        result = STATUS_INVALID_PARAMETER;
        break;
      }
      at += 2 + descriptor[at];
      continue;
    }
    // The low two bits code the data size as 0, 1, 2 or 4 bytes, so 3 means four.
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (at + size > descriptor.size()) {
      result = STATUS_INVALID_PARAMETER;
      break;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(descriptor[at + i]) << (8 * i);
    at += size;
    // Dropping the size bits lets one case serve every width: 0x05 and 0x06 both become 0x04.
    const uint8_t tag = prefix & 0xFC;
    switch (tag) {
      case 0x04:
        usagePage = value;
        break;  // usage page
      case 0x74:
        reportSize = value;
        break;  // report size
      case 0x94:
        reportCount = value;
        break;    // report count
      case 0x84:  // report id
        reportId = value;
        layout.reportIds = true;
        break;
      case 0x08:
        usages.push_back(value);
        break;  // usage
      case 0x18:
        usageMinimum = value;
        range = true;
        break;
      case 0x28:
        usageMaximum = value;
        range = true;
        break;
      case 0xA0:  // collection
        // The collection's usage is the last local one before it, so this test has to run before
        // the main-item cleanup below.
        if (value == 0x01 && usagePage == 0x01 && !usages.empty() && usages.back() == 0x02)
          layout.mouse = true;
        ++depth;
        break;
      case 0xC0:  // end collection
        // The error sticks even if a later collection brings the depth back to zero; parsing goes
        // on.
        if (--depth < 0) result = STATUS_INVALID_PARAMETER;
        break;
      case 0x80: {  // input
        // Counted before the constant check, because padding fills report space too: 3 button
        // bits, 5 padding bits and three 8-bit axes make 32 bits.
        inputBits[reportId] += static_cast<size_t>(reportSize) * reportCount;
        const bool constant = value & 0x01;
        const bool relative = value & 0x04;
        if (constant) break;
        if (usagePage == 0x09) {
          // A range takes precedence over single usages. The report count caps the result: usages
          // 1 to 5 with a count of 3 add 3 buttons.
          const uint32_t declared = range && usageMaximum >= usageMinimum
                                        ? usageMaximum - usageMinimum + 1
                                        : static_cast<uint32_t>(usages.size());
          layout.buttons += static_cast<int>(std::min(declared, reportCount));
        } else {
          for (uint32_t usage : usages)
            (relative ? layout.relativeAxes : layout.absoluteAxes)
                .push_back(UsageName(usagePage, usage));
        }
        break;
      }
      default:
        break;
    }
    // Bits 2 and 3 hold the item type, zero for main items. Output and feature items, ignored by
    // the switch, therefore also drop their usages, which would otherwise leak into the next input
    // item.
    if ((tag & 0x0C) == 0x00) {  // a main item ends the local items
      usages.clear();
      range = false;
      usageMinimum = usageMaximum = 0;
    }
  }
  if (result == STATUS_SUCCESS && depth != 0) result = STATUS_INVALID_PARAMETER;
  // Each report is rounded up to whole bytes, plus one for the id if ids are used; the longest
  // wins. 32 bits give 4 bytes, or 5 with an id.
  for (const auto& [id, bits] : inputBits)
    layout.inputReportLength =
        std::max(layout.inputReportLength, (bits + 7) / 8 + (layout.reportIds ? 1 : 0));
  if (status) *status = result;
  return layout;
}

HidDevice StartHidClass(DriverHost& host) {
  HidDevice device;
  // Sends one request and records its failure only while the status is still success, so the first
  // failure is the one kept.
  auto ask = [&](ULONG code, size_t length) {
    InternalRequest request;
    request.code = code;
    request.outputLength = length;
    IoctlResult result = host.InternalIoctl(request);
    if (result.status != STATUS_SUCCESS && device.status == STATUS_SUCCESS)
      device.status = result.status;
    return result;
  };
  // Must precede the first request: with the default failure status, `ask` would record nothing.
  device.status = STATUS_SUCCESS;
  device.hidDescriptor = ask(IOCTL_HID_GET_DEVICE_DESCRIPTOR, sizeof(HID_DESCRIPTOR)).output;
  if (device.status != STATUS_SUCCESS) return device;
  // Byte offsets in the packed HID_DESCRIPTOR: 1 is its type, 6 the type of the first listed
  // descriptor, 7 and 8 that one's length, low byte first.
  if (device.hidDescriptor.size() < sizeof(HID_DESCRIPTOR) ||
      device.hidDescriptor[1] != HID_HID_DESCRIPTOR_TYPE ||
      device.hidDescriptor[6] != HID_REPORT_DESCRIPTOR_TYPE) {
    device.status = STATUS_INVALID_PARAMETER;
    return device;
  }
  const size_t reportLength = device.hidDescriptor[7] | (device.hidDescriptor[8] << 8);
  device.reportDescriptor = ask(IOCTL_HID_GET_REPORT_DESCRIPTOR, reportLength).output;
  if (device.status != STATUS_SUCCESS) return device;
  if (device.reportDescriptor.size() != reportLength) {
    device.status = STATUS_INVALID_PARAMETER;
    return device;
  }
  NTSTATUS parsed = STATUS_SUCCESS;
  device.layout = ParseReportDescriptor(device.reportDescriptor, &parsed);
  if (parsed != STATUS_SUCCESS) {
    device.status = parsed;
    return device;
  }
  const auto attributes = ask(IOCTL_HID_GET_DEVICE_ATTRIBUTES, sizeof(HID_DEVICE_ATTRIBUTES));
  if (device.status != STATUS_SUCCESS) return device;
  // The exact size is required because the copy below reads that many bytes.
  if (attributes.output.size() != sizeof(HID_DEVICE_ATTRIBUTES)) {
    device.status = STATUS_INVALID_PARAMETER;
    return device;
  }
  std::memcpy(&device.attributes, attributes.output.data(), sizeof(HID_DEVICE_ATTRIBUTES));
  char id[32];
  std::snprintf(id, sizeof id, "HID\\VID_%04X&PID_%04X", device.attributes.VendorID,
                device.attributes.ProductID);
  device.hardwareId = id;
  return device;
}

std::string AddHidDevice(const HidDevice& device, const std::string& minidriverHardwareId) {
  // Compares ids without regard to case. The casts matter, since tolower is undefined for negative
  // char values other than EOF.
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  const auto tree = win32::sim::Devices();
  std::string parent;
  for (const auto& d : tree)
    if (parent.empty() && std::any_of(d.hardwareIds.begin(), d.hardwareIds.end(),
                                      [&](auto& id) { return same(id, minidriverHardwareId); }))
      parent = d.instanceId;
  std::string instanceId;
  // Tries \0000, \0001 and so on until no listed device has that id, so a number freed by a
  // removal is used again.
  for (int number = 0; instanceId.empty(); ++number) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "\\%04d", number);
    const std::string id = device.hardwareId + suffix;
    if (std::none_of(tree.begin(), tree.end(),
                     [&](const auto& d) { return same(d.instanceId, id); }))
      instanceId = id;
  }
  win32::sim::AddDevice({instanceId,
                         {device.hardwareId},
                         "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}",
                         "HIDClass",
                         "",
                         parent});
  return instanceId;
}

void RemoveHidDevice(const std::string& instanceId) { win32::sim::RemoveDevice(instanceId); }

}  // namespace wdk::sim
