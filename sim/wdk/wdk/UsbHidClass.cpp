// The HID class's stand-in above HID devices on an emulated USB controller, and the texts the
// driver host prints of HID devices and their reports.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "wdk/HidSim.h"
#include "win32/internal/Store.h"

namespace wdk::sim {

namespace {

// Relative to the simulation root; the writer and LastHidReports both build their paths from it.
constexpr char kReportFolder[] = "devices/hid-reports";

// The store file of a HID device's last report: "<instance id>\n<hex bytes>\n".
std::filesystem::path ReportFile(const std::string& instanceId) {
  // Separators in the id must not turn into folders, so "HID\VID_1234&PID_5678" becomes
  // "HID_VID_1234_PID_5678". The mapping cannot be reversed, which is why the file's first line
  // holds the real id.
  std::string name;
  for (char c : instanceId) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return std::filesystem::path(kReportFolder) / name;
}

// Errors are ignored because a device that never reported has no file. The lock file beside it
// goes too.
void RemoveReport(const std::string& instanceId) {
  const auto path = win32::detail::StoreFile(ReportFile(instanceId)).Path();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path.string() + ".lock", ec);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    // Room for a space, two digits and the terminator. The bytes 1 and 255 give "01 ff".
    char hex[4];
    std::snprintf(hex, sizeof hex, text.empty() ? "%02x" : " %02x", byte);
    text += hex;
  }
  return text;
}

// Low byte first: 0x34, 0x12 reads as 0x1234. The caller must make sure that at + 1 is within the
// bytes.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// What the configuration says of its first HID interface (alternate setting 0) with an
// interrupt IN endpoint.
struct HidInterface {
  // Zero in endpoint or reportDescriptorLength means not found yet; FindHidInterface returns an
  // interface only when both are set.
  UCHAR number = 0;
  size_t reportDescriptorLength = 0;
  UCHAR endpoint = 0;
  size_t packetSize = 0;
};
// Walks the descriptors by their own length bytes. HID and endpoint descriptors belong to the
// interface before them, so current holds the candidate they fill in, and is empty while inside an
// interface of no interest.
std::optional<HidInterface> FindHidInterface(const std::vector<uint8_t>& configuration) {
  std::optional<HidInterface> current;
  for (size_t at = 0; at + 2 <= configuration.size();) {
    const size_t length = configuration[at];
    // A length below 2 could stall the walk, and one past the end would read outside the bytes.
    // Either ends the walk, but a candidate already complete still counts.
    if (length < 2 || at + length > configuration.size()) break;
    const UCHAR type = configuration[at + 1];
    if (type == 4 && length >= 9) {  // interface
      // An interface is known to be finished only when the next one starts; the last one is
      // checked after the loop.
      if (current && current->endpoint && current->reportDescriptorLength) return current;
      current.reset();
      // Offset 3 is the alternate setting and offset 5 the interface class, where 3 is HID.
      if (configuration[at + 3] == 0 && configuration[at + 5] == 3)
        current = HidInterface{configuration[at + 2]};
    } else if (type == 0x21 && length >= 9 && current) {  // HID descriptor
      if (configuration[at + 6] == HID_REPORT_DESCRIPTOR_TYPE)
        current->reportDescriptorLength = Word(configuration, at + 7);
    } else if (type == 5 && length >= 7 && current && !current->endpoint) {  // endpoint
      const UCHAR address = configuration[at + 2];
      // Bit 7 of the address means IN, and the low two attribute bits equal to 3 mean interrupt:
      // address 0x81 with attributes 3 matches.
      if ((address & 0x80) && (configuration[at + 3] & 3) == 3) {
        current->endpoint = address;
        // Only the low 11 bits are the size; 0x1040 gives 64.
        current->packetSize = Word(configuration, at + 4) & 0x7FF;
      }
    }
    at += length;
  }
  if (current && current->endpoint && current->reportDescriptorLength) return current;
  return std::nullopt;
}

}  // namespace

std::string HidDeviceText(const HidDevice& hid) {
  std::string text = "hid " + hid.hardwareId + ": " + (hid.layout.mouse ? "mouse" : "device") +
                     ", " + std::to_string(hid.layout.buttons) + " buttons";
  if (!hid.layout.relativeAxes.empty()) text += ", relative";
  for (const auto& axis : hid.layout.relativeAxes) text += " " + axis;
  if (!hid.layout.absoluteAxes.empty()) text += ", absolute";
  for (const auto& axis : hid.layout.absoluteAxes) text += " " + axis;
  return text + ", " + std::to_string(hid.layout.inputReportLength) + "-byte input report";
}

std::string HidReportText(const std::vector<uint8_t>& report) {
  return report.empty() ? "hid report:" : "hid report: " + Hex(report);
}

// Cancels reads still waiting and withdraws the HID devices and their report files, so host_ must
// still be usable here.
UsbHidClass::~UsbHidClass() {
  for (Device& device : devices_) Stop(device);
}

// Returns early, leaving hidInstance empty, for a device that is not HID or whose report
// descriptor cannot be had. Poll keeps such a device in its list, so it is not asked again.
void UsbHidClass::Start(const UsbBusDevice& bus, Device& device,
                        std::vector<std::string>& lines) {
  const auto hid = FindHidInterface(bus.configuration);
  // A device descriptor is 18 bytes long; the words read below lie at offsets 8 to 13.
  if (!hid || bus.deviceDescriptor.size() < 18) return;
  // A standard GET_DESCRIPTOR addressed to the interface, with the descriptor type in the high
  // byte of the value.
  const WDF_USB_CONTROL_SETUP_PACKET ask{0x81, 6, HID_REPORT_DESCRIPTOR_TYPE << 8, hid->number,
                                         static_cast<USHORT>(hid->reportDescriptorLength)};
  UrbResult answer = host_.SubmitUrb(bus.handle, 0, ask, {});
  if (answer.status == STATUS_PENDING) {
    // Left to the device's far end: the class does not wait on it.
    host_.CancelUrb(answer.request);
    answer = host_.Urb(answer.request);
    lines.push_back("hid " + bus.instanceId + ": no report descriptor");
    return;
  }
  HidDevice found;
  // The byte count comes from the driver, so it is capped at the size of the data.
  found.reportDescriptor.assign(answer.data.begin(),
                                answer.data.begin() + std::min<size_t>(answer.bytes,
                                                                       answer.data.size()));
  NTSTATUS parsed = answer.status;
  // A failed URB skips parsing and keeps its own status, so both kinds of failure end in the same
  // line below.
  if (NT_SUCCESS(parsed)) found.layout = ParseReportDescriptor(found.reportDescriptor, &parsed);
  if (!NT_SUCCESS(parsed)) {
    lines.push_back("hid " + bus.instanceId + ": unreadable report descriptor");
    return;
  }
  found.status = STATUS_SUCCESS;
  found.attributes.Size = sizeof(HID_DEVICE_ATTRIBUTES);
  found.attributes.VendorID = Word(bus.deviceDescriptor, 8);
  found.attributes.ProductID = Word(bus.deviceDescriptor, 10);
  found.attributes.VersionNumber = Word(bus.deviceDescriptor, 12);
  char id[32];
  std::snprintf(id, sizeof id, "HID\\VID_%04X&PID_%04X", found.attributes.VendorID,
                found.attributes.ProductID);
  found.hardwareId = id;
  char usbId[32];
  std::snprintf(usbId, sizeof usbId, "USB\\VID_%04X&PID_%04X", found.attributes.VendorID,
                found.attributes.ProductID);
  // From here on a non-empty hidInstance marks the device as one that Stop must withdraw.
  device.hidInstance = AddHidDevice(found, usbId);
  device.endpoint = hid->endpoint;
  // Keeps the read buffer from being empty when the endpoint states a size of 0.
  device.packetSize = std::max<size_t>(hid->packetSize, 1);
  lines.push_back(HidDeviceText(found));
  Read(device, std::nullopt, lines);
}

// Takes a finished read from Poll, or nullopt from Start to begin reading. On return either
// device.read holds the waiting URB or device.failed is set.
void UsbHidClass::Read(Device& device, std::optional<UrbResult> done,
                       std::vector<std::string>& lines) {
  // Reports already queued at the device complete their URB at once: each is taken, until one
  // URB waits (or the endpoint fails: the device goes, and the class stops reading it). Only the
  // last of them is written for other processes.
  std::optional<std::vector<uint8_t>> last;
  for (;;) {
    if (!done) {
      done = host_.SubmitUrb(device.handle, device.endpoint, std::nullopt,
                             std::vector<uint8_t>(device.packetSize));
    }
    if (done->status == STATUS_PENDING) {
      // The next Poll looks at this request again.
      device.read = done->request;
      break;
    }
    // Cleared before the status check, so that Stop does not touch a request that is already
    // finished.
    device.read = nullptr;
    if (!NT_SUCCESS(done->status)) {
      // Poll acts on this when it sweeps the devices: in the same call for a finished read, but in
      // the next one for a device just started.
      device.failed = true;
      break;
    }
    last.emplace(done->data.begin(),
                 done->data.begin() + std::min<size_t>(done->bytes, done->data.size()));
    lines.push_back(HidReportText(*last));
    // Makes the next pass submit a new URB.
    done.reset();
  }
  if (last) {
    win32::detail::StoreFile(ReportFile(device.hidInstance)).Update([&](std::string& content) {
      content = device.hidInstance + "\n" + Hex(*last) + "\n";
      return true;
    });
  }
}

void UsbHidClass::Stop(Device& device) {
  if (device.read) {
    // The URB may have completed since the last poll; only one still pending is cancelled.
    if (host_.Urb(device.read).status == STATUS_PENDING) {
      host_.CancelUrb(device.read);
      host_.Urb(device.read);
    }
    device.read = nullptr;
  }
  if (!device.hidInstance.empty()) {
    RemoveHidDevice(device.hidInstance);
    RemoveReport(device.hidInstance);
  }
}

// Handles finished reads, then departures, then arrivals, all against one snapshot of the bus.
std::vector<std::string> UsbHidClass::Poll() {
  std::vector<std::string> lines;
  const auto bus = UsbBus();
  const auto onBus = [&](const Device& device) {
    return std::any_of(bus.begin(), bus.end(), [&](const UsbBusDevice& d) {
      return d.handle == device.handle;
    });
  };
  // Reports first: a device's last report may have come just before it went.
  for (Device& device : devices_) {
    // Nothing to read from a device that is not HID or whose endpoint failed earlier.
    if (!device.read) continue;
    UrbResult read = host_.Urb(device.read);
    if (read.status != STATUS_PENDING) Read(device, std::move(read), lines);
  }
  // A device on the bus that has not failed is left alone. A failed one is stopped but kept, since
  // dropping it would make the loop below start it again. One off the bus is stopped and erased.
  std::erase_if(devices_, [&](Device& device) {
    const bool stays = onBus(device);
    if (stays && !device.failed) return false;
    if (!device.hidInstance.empty()) lines.push_back("hid " + device.hidInstance + " gone");
    Stop(device);
    // A device whose endpoint failed stays known, unread, until it is unplugged.
    device.hidInstance.clear();
    // Lets later polls take the early return above until the unplug.
    device.failed = false;
    return !stays;
  });
  for (const UsbBusDevice& d : bus) {
    if (std::any_of(devices_.begin(), devices_.end(),
                    [&](const Device& device) { return device.handle == d.handle; }))
      continue;
    // Added before Start and kept whatever its outcome, so each plugged device is started once.
    Device& device = devices_.emplace_back();
    device.handle = d.handle;
    Start(d, device, lines);
  }
  return lines;
}

// Reads the store rather than any UsbHidClass, so it also sees reports written by other processes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> LastHidReports() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> reports;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty list instead of an
  // exception.
  for (const auto& entry :
       std::filesystem::directory_iterator(win32::sim::Root() / kReportFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".lock") || name.find(".tmp") != std::string::npos) continue;
    const auto content =
        win32::detail::StoreFile(std::filesystem::path(kReportFolder) / name).Read();
    if (!content) continue;
    std::istringstream in(*content);
    std::string instance, hex;
    // Skips a file lacking either line. An empty report still counts: its second line is there but
    // blank, and yields no bytes.
    if (!std::getline(in, instance) || !std::getline(in, hex)) continue;
    std::vector<uint8_t> bytes;
    std::istringstream digits(hex);
    unsigned value;
    while (digits >> std::hex >> value) bytes.push_back(static_cast<uint8_t>(value));
    reports.emplace_back(instance, bytes);
  }
  // Directory order is unspecified; sorting by instance id keeps the result stable.
  std::sort(reports.begin(), reports.end());
  return reports;
}

}  // namespace wdk::sim
