/*
 * Builds the description of a USB device and turns it into the message that tells the host about
 * it. A description is either the built-in mouse or a JSON file whose hex texts become bytes, and
 * a file is checked for a usable shape before it is returned. The loader and the conversion share
 * no state: a caller loads first, then passes the result on with an id of its choice. The endpoint
 * search serves both the loader's last check and callers that send reports.
 */
#include "viewer/UsbDevice.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace cloud::viewer {

namespace {

// Separators are dropped before the digits are paired, so "12 01", "12:01" and "1201" all give
// {0x12, 0x01}. Another character or an odd number of digits gives nullopt; an empty text gives an
// empty vector, which is not a failure.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    // The cast matters because isxdigit is undefined for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() % 2) return std::nullopt;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string Bytes(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A string descriptor: length, type 3, the text in UTF-16LE (ASCII texts).
std::string StringDescriptor(const std::string& text) {
  std::string descriptor(2, '\0');
  for (char c : text) {
    descriptor += c;
    descriptor += '\0';
  }
  // The length byte can be filled in only now that the text is in place: "Zarn" gives 2 + 4 * 2 =
  // 10. It holds at most 255, and the same limit cuts the returned bytes so that both agree.
  descriptor[0] = static_cast<char>(std::min<size_t>(descriptor.size(), 255));
  descriptor[1] = 3;
  return descriptor.substr(0, 255);
}

}  // namespace

UsbDeviceDescription UsbMouse() {
  UsbDeviceDescription mouse;
  mouse.deviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09,
                            0x12, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
  mouse.reportDescriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05,
                            0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03,
                            0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05,
                            0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F,
                            0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xC0, 0xC0};
  // Taken from the vector, so the length in the HID block below follows any change to the report
  // descriptor. The 0x22 total in the first block is the sum of the four blocks, 9 + 9 + 9 + 7 =
  // 34, and must be changed by hand.
  const auto reportLength = static_cast<uint8_t>(mouse.reportDescriptor.size());
  mouse.configuration = {
      0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32,          // configuration
      0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x00,          // interface: HID, boot mouse
      0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, reportLength, 0x00,  // HID
      0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0A};                     // interrupt IN, 10 ms
  mouse.strings = {{1, "Zarn"}, {2, "Viewer Mouse"}};
  mouse.reports = {{0x01, 0x05, 0xFB, 0x00}, {0x00, 0x0A, 0x0A, 0x00}};
  return mouse;
}

// Returns 0 when there is none, which cannot be mistaken for a match because a match has bit 0x80
// set. In the mouse the walk visits offsets 0, 9, 18 and 27, where an endpoint descriptor (type 5)
// gives 0x81.
int InterruptInEndpoint(const UsbDeviceDescription& device) {
  const auto& c = device.configuration;
  // A descriptor starts with its own length, which is the step to the next one. A length below 2
  // ends the walk; a zero would otherwise loop for ever.
  for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at])
    if (c[at + 1] == 5 && c[at] >= 7 && at + 4 <= c.size() && (c[at + 2] & 0x80) &&
        (c[at + 3] & 3) == 3)
      return c[at + 2];
  return 0;
}

std::optional<UsbDeviceDescription> LoadUsbDevice(const std::string& source, std::string& error) {
  if (source == "mouse") return UsbMouse();
  std::ifstream in(source);
  if (!in) {
    error = "cannot read the USB device description " + source;
    return std::nullopt;
  }
  // With exceptions off, a text that does not parse gives a discarded value, which the object
  // check below refuses.
  const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) {
    error = "the USB device description is not a JSON object";
    return std::nullopt;
  }
  UsbDeviceDescription device;
  // A key that is missing arrives here as null and is reported as bad hex, like a value that is
  // not a string.
  const auto hex = [&](const nlohmann::json& value, const char* what,
                       std::vector<uint8_t>& out) {
    const auto bytes = value.is_string() ? FromHex(value.get<std::string>()) : std::nullopt;
    if (!bytes) error = std::string("bad hex in ") + what;
    if (bytes) out = *bytes;
    return bytes.has_value();
  };
  // The chain stops at the first bad field, so the error names that one. The report descriptor is
  // optional and is checked when its key is present.
  if (!hex(json.value("deviceDescriptor", nlohmann::json()), "deviceDescriptor",
           device.deviceDescriptor) ||
      !hex(json.value("configuration", nlohmann::json()), "configuration",
           device.configuration) ||
      (json.contains("reportDescriptor") &&
       !hex(json["reportDescriptor"], "reportDescriptor", device.reportDescriptor)))
    return std::nullopt;
  const nlohmann::json reports = json.value("reports", nlohmann::json::array());
  if (!reports.is_array()) {
    error = "reports is not a list";
    return std::nullopt;
  }
  for (const auto& report : reports)
    if (!hex(report, "reports", device.reports.emplace_back())) return std::nullopt;
  const nlohmann::json strings = json.value("strings", nlohmann::json::object());
  if (!strings.is_object()) {
    error = "strings is not an object";
    return std::nullopt;
  }
  for (const auto& [index, text] : strings.items()) {
    // The length and digit tests come before stoi, so it gets one to three digits and cannot
    // throw. "0" and "256" are refused by the range.
    if (!text.is_string() || index.empty() || index.size() > 3 ||
        index.find_first_not_of("0123456789") != std::string::npos || std::stoi(index) < 1 ||
        std::stoi(index) > 255) {
      error = "strings must map indexes 1 to 255 to texts";
      return std::nullopt;
    }
    device.strings[std::stoi(index)] = text.get<std::string>();
  }
  const auto& d = device.deviceDescriptor;
  if (d.size() != 18 || d[0] != 18 || d[1] != 1) {
    error = "the device descriptor is not 18 bytes of type 1";
    return std::nullopt;
  }
  const auto& c = device.configuration;
  // The size test comes first so that the bytes read after it exist. The total length is
  // little-endian: 0x19 0x00 is 25.
  if (c.size() < 9 || c[1] != 2 || (c[2] | (c[3] << 8)) != c.size()) {
    error = "the configuration's total length is not its size";
    return std::nullopt;
  }
  if (!InterruptInEndpoint(device)) {
    error = "the configuration has no interrupt IN endpoint";
    return std::nullopt;
  }
  return device;
}

zarn::usb::proto::SharedUsbDevice SharedDevice(const UsbDeviceDescription& device, int id) {
  zarn::usb::proto::SharedUsbDevice shared;
  shared.set_id(id);
  shared.set_name("zarn-sim-viewer USB device");
  auto* definition = shared.mutable_definition();
  definition->mutable_devicedescriptor()->set_data(Bytes(device.deviceDescriptor));
  definition->add_configdescriptors()->set_data(Bytes(device.configuration));
  for (const auto& [index, text] : device.strings) {
    auto* string = definition->add_stringdescriptors();
    string->set_id(index);
    string->set_langid(0x0409);
    string->set_data(StringDescriptor(text));
  }
  // A device without a report descriptor is described without this entry.
  if (!device.reportDescriptor.empty()) {
    auto* report = definition->add_genericdescriptors();
    report->set_index(0);
    report->set_type(0x22);
    report->set_data(Bytes(device.reportDescriptor));
  }
  return shared;
}

}  // namespace cloud::viewer
