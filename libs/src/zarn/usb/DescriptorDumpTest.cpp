/*
 * Pins down the exact text that the descriptor dump functions give for raw descriptor bytes.
 * DeviceDump and ConfigDump wrap the bytes in a message and describe it. The configuration tests
 * put different tails behind one valid header, so the expected text is the header's lines followed
 * by what the walk over the tail adds. The string, generic and set tests fill their messages field
 * by field, and there an unset number shows as "?".
 */
#include "zarn/usb/DescriptorDump.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::usb {
namespace {

// The length 18 has to be passed because the literal contains zero bytes: built from the pointer
// alone, the string would end after two bytes. Two-byte fields are low byte first, so 6d 04 is
// 0x046D, shown as 1133, and 2b c5 is 0xC52B, shown as 50475.
const std::string kDeviceDescriptor(
    "\x12\x01\x00\x02\x00\x00\x00\x40\x6d\x04\x2b\xc5\x00\x01\x01\x02\x03\x01", 18);
const char kDeviceLines[] =
    "  Length: 18\n  Descriptor Type: 1\n  USB Version: 512\n  Device Class: 0\n"
    "  Device SubClass: 0\n  Device Protocol: 0\n  Max Packet Size: 64\n  Vendor ID: 1133\n"
    "  Product ID: 50475\n  Device Version: 256\n  Manufacturer String Index: 1\n"
    "  Product String Index: 2\n  Serial Number String Index: 3\n  Number of Configurations: 1\n";

// The total length 22 00 is 34, the size of the whole mouse set below: 9 + 9 + 9 + 7. The walk
// tests keep this 34 while their tails differ in length, so what bounds the walk there is the
// bytes received, not this field.
const std::string kConfigHeader("\x09\x02\x22\x00\x01\x01\x00\xa0\x32", 9);
const char kHeaderLines[] =
    "  Length: 9\n  Descriptor Type: 2\n  Total Length: 34\n  Number of Interfaces: 1\n"
    "  Configuration Value: 1\n  Configuration String Index: 0\n  Attributes: 160\n"
    "  Max Power: 50 (2mA units)\n";

// Setting the data marks it present even when it is empty, so DeviceDump("") gets the size error
// and not "No data".
std::string DeviceDump(const std::string& data) {
  proto::DeviceDescriptor descriptor;
  descriptor.set_data(data);
  return describeDeviceDescriptor(descriptor);
}

std::string ConfigDump(const std::string& data) {
  proto::ConfigDescriptor descriptor;
  descriptor.set_data(data);
  return describeConfigDescriptor(descriptor);
}

TEST(DescriptorDumpTest, DeviceDescriptorNeedsEighteenBytesAndShowsNoMore) {
  EXPECT_EQ(describeDeviceDescriptor(proto::DeviceDescriptor()), "  No data\n");
  EXPECT_EQ(DeviceDump(""), "  Invalid data size\n");
  // One byte short of the full descriptor, so not even the fields that did arrive are shown.
  EXPECT_EQ(DeviceDump(kDeviceDescriptor.substr(0, 17)), "  Invalid data size\n");
  EXPECT_EQ(DeviceDump(kDeviceDescriptor), kDeviceLines);
  // Surplus bytes are accepted and leave no trace in the text.
  EXPECT_EQ(DeviceDump(kDeviceDescriptor + "\xff\xff"), kDeviceLines);
}

TEST(DescriptorDumpTest, ConfigurationSetIsWalkedBehindItsHeader) {
  // Each piece begins with its own length and type: 09 04 is the interface, 09 21 the HID
  // descriptor, 07 05 the endpoint. The walk steps from one to the next by that length. Explicit
  // lengths keep the zero bytes, and 11 01 reads as 0x0111, or 273.
  const std::string hidMouse = kConfigHeader +
                               std::string("\x09\x04\x00\x00\x01\x03\x01\x02\x00", 9) +
                               std::string("\x09\x21\x11\x01\x00\x01\x22\x34\x00", 9) +
                               std::string("\x07\x05\x81\x03\x08\x00\x0a", 7);
  EXPECT_EQ(ConfigDump(hidMouse), std::string(kHeaderLines) +
                                      "  Interface Descriptor:\n"
                                      "    Interface Number: 0\n    Alternate Setting: 0\n"
                                      "    Number of Endpoints: 1\n    Interface Class: 3\n"
                                      "    Interface SubClass: 1\n    Interface Protocol: 2\n"
                                      "    Interface String Index: 0\n"
                                      "  HID Descriptor:\n"
                                      "    bcdHID: 273\n    Country Code: 0\n"
                                      "    Number of Descriptors: 1\n    Descriptor Type: 34\n"
                                      "    Descriptor Length: 52\n"
                                      "  Endpoint Descriptor:\n"
                                      "    Endpoint Address: 129\n    Attributes: 3\n"
                                      "    Max Packet Size: 8\n    Interval: 10\n");
}

// What follows the header, and the lines it adds to the header's.
TEST(DescriptorDumpTest, WalkStaysWithinTheBytesReceived) {
  // 255 is the largest value the length byte can hold: two bytes of length and type plus 253
  // zeros. With one byte cut off, the same length points past the end.
  const std::string last255 = "\xff\x24" + std::string(253, '\0');
  // A length of 0 ends the walk, as it could not move forward. A length of 1 does move it: 01 05
  // is reported as a bad endpoint, the walk steps one byte, and the lone 05 that is left gives the
  // second error. A piece too short for its type but within the data is reported and stepped over,
  // so 03 fe 00 behind the six-byte endpoint is still reached and shows as type 254.
  const struct {
    const char* what;
    std::string tail;
    std::string lines;
  } cases[] = {
      {"header only", "", ""},
      {"one byte left", std::string(1, '\x07'), "  Invalid descriptor size\n"},
      {"length byte 0", std::string("\x00\x05", 2), "  Invalid descriptor size\n"},
      {"length byte 1", std::string("\x01\x05", 2),
       "  Invalid Endpoint Descriptor size\n  Invalid descriptor size\n"},
      {"length past the end", std::string("\x09\x04\x00", 3), "  Invalid descriptor size\n"},
      {"short endpoint, walk goes on", std::string("\x06\x05\x81\x03\x08\x00\x03\xfe\x00", 9),
       "  Invalid Endpoint Descriptor size\n  Unknown Descriptor Type: 254\n"},
      {"short interface", std::string("\x08\x04\x00\x00\x01\x03\x01\x02", 8),
       "  Invalid Interface Descriptor size\n"},
      {"short HID", std::string("\x06\x21\x11\x01\x00\x01", 6), "  Invalid HID Descriptor size\n"},
      {"255 bytes at the end", last255, "  Unknown Descriptor Type: 36\n"},
      {"255 bytes, one missing", last255.substr(0, 254), "  Invalid descriptor size\n"},
  };
  for (const auto& c : cases) {
    // Exactly the bytes received: a read past them is caught by AddressSanitizer.
    EXPECT_EQ(ConfigDump(kConfigHeader + c.tail), kHeaderLines + c.lines) << c.what;
  }
  EXPECT_EQ(describeConfigDescriptor(proto::ConfigDescriptor()), "  No data\n");
  // Sizes below the nine header bytes, 8 being the closest.
  for (size_t size : {0, 1, 8}) {
    EXPECT_EQ(ConfigDump(kConfigHeader.substr(0, size)), "  Invalid data size\n") << size;
  }
}

TEST(DescriptorDumpTest, StringAndGenericDescriptorsShowTheirDataAsAHexDump) {
  proto::StringDescriptor string;
  string.set_id(2);
  string.set_langid(1033);
  string.set_data(std::string("\x04\x03\x41\x00", 4));
  // Four bytes take 11 characters of hex and a full row takes 48, hence 37 spaces of padding
  // before the separating space. Only 0x41 is printable, so the character column reads "..A.".
  EXPECT_EQ(describeStringDescriptor(string),
            "String Descriptor Id: 2 LangId: 1033\nData Size: 4\n"
            "04 03 41 00" +
                std::string(37, ' ') + " ..A.\n");
  EXPECT_EQ(describeStringDescriptor(proto::StringDescriptor()),
            "String Descriptor Id: ? LangId: ?\nNo Data\n");

  proto::GenericDescriptor generic;
  generic.set_type(34);
  // Empty data that is present gives its size and an empty dump, which leaves a blank line. Absent
  // data would give "No Data".
  generic.set_data("");
  EXPECT_EQ(describeGenericDescriptor(generic),
            "Generic Descriptor Type: 34 Index: ?\nData Size: 0\n\n");
}

TEST(DescriptorDumpTest, DescriptorSetListsEachKindWithItsCount) {
  proto::DeviceDefinition definition;
  // The entry is left empty: it still counts as one configuration and describes itself as "  No
  // data".
  definition.add_configdescriptors();
  // An index of 0 that was set prints as 0, unlike the unset type beside it, which prints as "?".
  definition.add_genericdescriptors()->set_index(0);
  EXPECT_EQ(describeDescriptorSet(definition),
            "DeviceDescriptor\nNo Device Descriptor\n"
            "ConfigDescriptors (1):\n  No data\n"
            "StringDescriptors (0):\n"
            "GenericDescriptors (1):\nGeneric Descriptor Type: ? Index: 0\nNo Data\n");
}

}  // namespace
}  // namespace zarn::usb
