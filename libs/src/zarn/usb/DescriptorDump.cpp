/*
 * Turns the raw bytes of USB descriptors into indented text, one field a line.
 * describeDescriptorSet joins the output of the other printers, which can also be called alone.
 * Device and configuration printers check the size once and then read fixed offsets through Bytes,
 * which does no checking itself. The configuration printer goes on to walk the descriptors behind
 * its header, moving by each one's own length byte. String and generic descriptors are not
 * decoded; their data is shown as a hex dump.
 */
#include "zarn/usb/DescriptorDump.h"

#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "zarn/usb/HexDump.h"

namespace zarn::usb {

namespace {

// The received descriptor bytes; every index below is checked against their size first.
class Bytes {
 public:
  // Keeps a reference and not a copy, so the descriptor message must outlive this object.
  explicit Bytes(const std::string& data) : data_(data) {}
  size_t size() const { return data_.size(); }
  // The cast keeps bytes from 0x80 up positive where char is signed; 0xff prints as 255. The
  // caller must have checked the index.
  unsigned Byte(size_t at) const { return static_cast<uint8_t>(data_[at]); }
  // Low byte first: the bytes 0x6d 0x04 give 0x046d, printed as 1133. It also reads at + 1, so
  // both positions must be within the data.
  unsigned Word(size_t at) const { return Byte(at) | (Byte(at + 1) << 8); }

 private:
  const std::string& data_;
};

template <typename Value>
void Line(std::string& out, std::string_view label, Value value) {
  fmt::format_to(std::back_inserter(out), "{}{}\n", label, value);
}

// Tells an absent field from one set to zero: the first prints "?", the second "0".
template <typename Value>
std::string OrQuestionMark(bool present, Value value) {
  return present ? std::to_string(value) : "?";
}

// One descriptor that follows the configuration header, at `p` with length `length` (within the
// bytes, at least 2).
void DescribeSubDescriptor(std::string& out, const Bytes& d, size_t p, size_t length) {
  // The walk calls this only with at least two bytes left, so the type byte can be read before the
  // length is compared with what the type needs.
  const unsigned type = d.Byte(p + 1);
  switch (type) {
    case 4:
      // The last field read is at p + 8. The declared length is tested, and the walk has already
      // made sure that it fits in the data.
      if (length < 9) {
        out += "  Invalid Interface Descriptor size\n";
        return;
      }
      out += "  Interface Descriptor:\n";
      Line(out, "    Interface Number: ", d.Byte(p + 2));
      Line(out, "    Alternate Setting: ", d.Byte(p + 3));
      Line(out, "    Number of Endpoints: ", d.Byte(p + 4));
      Line(out, "    Interface Class: ", d.Byte(p + 5));
      Line(out, "    Interface SubClass: ", d.Byte(p + 6));
      Line(out, "    Interface Protocol: ", d.Byte(p + 7));
      Line(out, "    Interface String Index: ", d.Byte(p + 8));
      return;
    case 5:
      if (length < 7) {
        out += "  Invalid Endpoint Descriptor size\n";
        return;
      }
      out += "  Endpoint Descriptor:\n";
      Line(out, "    Endpoint Address: ", d.Byte(p + 2));
      Line(out, "    Attributes: ", d.Byte(p + 3));
      Line(out, "    Max Packet Size: ", d.Word(p + 4));
      Line(out, "    Interval: ", d.Byte(p + 6));
      return;
    case 0x21:
      // The two-byte length at p + 7 ends at p + 8, so nine bytes are needed. Any further bytes
      // the descriptor claims are skipped without being printed.
      if (length < 9) {
        out += "  Invalid HID Descriptor size\n";
        return;
      }
      out += "  HID Descriptor:\n";
      Line(out, "    bcdHID: ", d.Word(p + 2));
      Line(out, "    Country Code: ", d.Byte(p + 4));
      Line(out, "    Number of Descriptors: ", d.Byte(p + 5));
      Line(out, "    Descriptor Type: ", d.Byte(p + 6));
      Line(out, "    Descriptor Length: ", d.Word(p + 7));
      return;
    default:
      // Only the type is shown, in decimal, so 0x24 prints as 36. The walk then continues with the
      // next descriptor.
      Line(out, "  Unknown Descriptor Type: ", type);
  }
}

template <typename Descriptor>
void DescribeData(std::string& out, const Descriptor& descriptor) {
  // Data that is present but empty passes this test and is reported with a size of 0.
  if (!descriptor.has_data()) {
    out += "No Data\n";
    return;
  }
  const std::string& data = descriptor.data();
  Line(out, "Data Size: ", data.size());
  out += hexDump(HexDumpLayout{}, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  out += '\n';
}

}  // namespace

std::string describeDescriptorSet(const proto::DeviceDefinition& definition) {
  std::string out = "DeviceDescriptor\n";
  out += definition.has_devicedescriptor() ? describeDeviceDescriptor(definition.devicedescriptor())
                                           : "No Device Descriptor\n";
  fmt::format_to(std::back_inserter(out), "ConfigDescriptors ({}):\n",
                 definition.configdescriptors_size());
  for (const auto& config : definition.configdescriptors()) out += describeConfigDescriptor(config);
  fmt::format_to(std::back_inserter(out), "StringDescriptors ({}):\n",
                 definition.stringdescriptors_size());
  for (const auto& string : definition.stringdescriptors()) out += describeStringDescriptor(string);
  fmt::format_to(std::back_inserter(out), "GenericDescriptors ({}):\n",
                 definition.genericdescriptors_size());
  for (const auto& generic : definition.genericdescriptors()) {
    out += describeGenericDescriptor(generic);
  }
  return out;
}

std::string describeDeviceDescriptor(const proto::DeviceDescriptor& descriptor) {
  if (!descriptor.has_data()) return "  No data\n";
  const Bytes d(descriptor.data());
  // The highest offset read below is 17, so this single check covers all the fields.
  if (d.size() < 18) return "  Invalid data size\n";
  std::string out;
  Line(out, "  Length: ", d.Byte(0));
  Line(out, "  Descriptor Type: ", d.Byte(1));
  // Printed as a plain number and not as a dotted version: the bytes 0x00 0x02 give 512.
  Line(out, "  USB Version: ", d.Word(2));
  Line(out, "  Device Class: ", d.Byte(4));
  Line(out, "  Device SubClass: ", d.Byte(5));
  Line(out, "  Device Protocol: ", d.Byte(6));
  Line(out, "  Max Packet Size: ", d.Byte(7));
  Line(out, "  Vendor ID: ", d.Word(8));
  Line(out, "  Product ID: ", d.Word(10));
  Line(out, "  Device Version: ", d.Word(12));
  Line(out, "  Manufacturer String Index: ", d.Byte(14));
  Line(out, "  Product String Index: ", d.Byte(15));
  Line(out, "  Serial Number String Index: ", d.Byte(16));
  Line(out, "  Number of Configurations: ", d.Byte(17));
  return out;
}

std::string describeConfigDescriptor(const proto::ConfigDescriptor& descriptor) {
  if (!descriptor.has_data()) return "  No data\n";
  const Bytes d(descriptor.data());
  if (d.size() < 9) return "  Invalid data size\n";
  std::string out;
  Line(out, "  Length: ", d.Byte(0));
  Line(out, "  Descriptor Type: ", d.Byte(1));
  // Shown only; the walk below is bounded by the bytes received and not by this field.
  Line(out, "  Total Length: ", d.Word(2));
  Line(out, "  Number of Interfaces: ", d.Byte(4));
  Line(out, "  Configuration Value: ", d.Byte(5));
  Line(out, "  Configuration String Index: ", d.Byte(6));
  Line(out, "  Attributes: ", d.Byte(7));
  Line(out, "  Max Power: ", fmt::format("{} (2mA units)", d.Byte(8)));
  // The walk starts behind the header whatever the header's own length byte says.
  for (size_t p = 9; p < d.size();) {
    // A single byte cannot hold both a length and a type.
    if (d.size() - p == 1) {
      out += "  Invalid descriptor size\n";
      break;
    }
    const size_t length = d.Byte(p);
    // A zero length would leave p where it is and loop forever. Comparing with the bytes left
    // keeps the next position within the data, and the subtraction cannot wrap because p is below
    // the size.
    if (length == 0 || length > d.size() - p) {
      out += "  Invalid descriptor size\n";
      break;
    }
    DescribeSubDescriptor(out, d, p, length);
    // Advances by the declared length even if the descriptor was reported as too short for its
    // type. With a 9-byte interface and a 7-byte endpoint behind the header, p goes 9, 18, 25 and
    // the walk ends at size 25.
    p += length;
  }
  return out;
}

std::string describeStringDescriptor(const proto::StringDescriptor& descriptor) {
  std::string out = fmt::format("String Descriptor Id: {} LangId: {}\n",
                                OrQuestionMark(descriptor.has_id(), descriptor.id()),
                                OrQuestionMark(descriptor.has_langid(), descriptor.langid()));
  DescribeData(out, descriptor);
  return out;
}

std::string describeGenericDescriptor(const proto::GenericDescriptor& descriptor) {
  std::string out = fmt::format("Generic Descriptor Type: {} Index: {}\n",
                                OrQuestionMark(descriptor.has_type(), descriptor.type()),
                                OrQuestionMark(descriptor.has_index(), descriptor.index()));
  DescribeData(out, descriptor);
  return out;
}

}  // namespace zarn::usb
