/*
 * Holds the table of driver bounds against what the driver's side really uses. Static assertions
 * compare it with the nanopb structures at compile time, and a test compares it with the options
 * file in both directions. Another test starts from AtTheBounds, a message filled to its limits,
 * makes one change per case and compares the answer of WithinDriverBounds with that of the nanopb
 * decoder.
 */
#include "zarn/usb/DriverBounds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "zarn/usb/testing/NanopbForm.h"

namespace zarn::usb {
namespace {

using testing::NanopbMessage;

// The fixed structures the driver decodes into are sized by the same numbers.
template <typename T>
constexpr size_t Capacity(const T& member) {
  // The parameter is a reference so that an array keeps its size and does not turn into a pointer.
  // Since sizeof does not read the member, the result is a constant even though kDefinition is not
  // constexpr.
  return sizeof(member) / sizeof(member[0]);
}
// Exists so that the assertions below can name the nested arrays; its contents do not matter.
const zarn_usb_proto_DeviceDefinition kDefinition{};
// If the generated structures and the table drift apart, the build fails here, before a test can
// run.
static_assert(Capacity(kDefinition.deviceDescriptor.data.bytes) ==
              DriverLimit("DeviceDescriptor.data"));
static_assert(Capacity(kDefinition.configDescriptors[0].data.bytes) ==
              DriverLimit("ConfigDescriptor.data"));
static_assert(Capacity(kDefinition.stringDescriptors[0].data.bytes) ==
              DriverLimit("StringDescriptor.data"));
static_assert(Capacity(kDefinition.configDescriptors) ==
              DriverLimit("DeviceDefinition.configDescriptors"));
static_assert(Capacity(kDefinition.stringDescriptors) ==
              DriverLimit("DeviceDefinition.stringDescriptors"));
// This measures how many generic descriptors fit. Their data has no assertion, because it is read
// by callback and has no fixed array to measure.
static_assert(Capacity(kDefinition.genericDescriptors) ==
              DriverLimit("DeviceDefinition.genericDescriptors"));

TEST(DriverBoundsTest, TableAndOptionsFileAgree) {
  // The path is a macro that the build has to define. A file that does not open ends the test at
  // once, so that a wrong path is not reported as a list of missing options.
  std::ifstream file(ZARN_USB_OPTIONS_FILE);
  ASSERT_TRUE(file) << ZARN_USB_OPTIONS_FILE;
  const std::string prefix = "zarn.usb.proto.";
  std::map<std::string, std::string> options;  // field -> "max_size:18"
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string field, option;
    // Blank lines, lines of a single word and comment lines are skipped. Words after the second
    // are ignored.
    if (!(words >> field >> option) || field.starts_with("#")) continue;
    // What remains must name a field of this package. The prefix is then cut off, so that
    // "zarn.usb.proto.DeviceDescriptor.data" is stored under the name the table uses,
    // "DeviceDescriptor.data".
    ASSERT_TRUE(field.starts_with(prefix)) << line;
    options[field.substr(prefix.size())] = option;
  }

  std::map<std::string, std::string> expected;
  for (const DriverBound& bound : kDriverBounds) {
    const std::string field(bound.field);
    const std::string limit = std::to_string(bound.limit);
    // The driver reads generic data through a callback and caps it itself.
    if (field == "GenericDescriptor.data") {
      EXPECT_EQ(options[field], "type:FT_CALLBACK");
      continue;
    }
    // A field missing from the file yields an empty string here, which matches neither form below
    // and fails the row. The empty entry this adds to the map is passed over by the last loop, as
    // it does not start with "max_".
    const std::string& option = options[field];
    // The table does not tell bytes from entries, so either kind of option is accepted as long as
    // the number agrees.
    EXPECT_TRUE(option == "max_size:" + limit || option == "max_count:" + limit)
        << field << ": " << option << " in the options file, " << limit << " in the table";
  }
  // The opposite direction: a size or count limit in the file without a row in the table would go
  // unchecked by the host.
  for (const auto& [field, option] : options) {
    if (!option.starts_with("max_")) continue;
    bool inTable = false;
    for (const DriverBound& bound : kDriverBounds) inTable |= bound.field == field;
    EXPECT_TRUE(inTable) << field << " " << option << " is missing from kDriverBounds";
  }
}

// The numbers are written out and not taken from DriverLimit, so lowering a bound in the table
// makes the first case below fail.
proto::UserToKernelMessage AtTheBounds() {
  proto::UserToKernelMessage message;
  auto* definition = message.mutable_adddevicemessage()->mutable_device()->mutable_definition();
  definition->mutable_devicedescriptor()->set_data(std::string(18, '\x01'));
  for (int i = 0; i < 3; ++i) definition->add_configdescriptors()->set_data(std::string(512, 'c'));
  for (int i = 0; i < 8; ++i) definition->add_stringdescriptors()->set_data(std::string(256, 's'));
  for (int i = 0; i < 5; ++i) {
    auto* generic = definition->add_genericdescriptors();
    generic->set_type(0x22);
    generic->set_data(std::string(4096, 'g'));
  }
  message.mutable_usbintransfermessage()->set_data(std::string(1024, 'i'));
  message.mutable_usbtransferresponsemessage()->set_data(std::string(1024, 'r'));
  return message;
}

// Creates the members on the way if they are absent. The reference points into the message and is
// valid only while that lives.
proto::DeviceDefinition& Definition(proto::UserToKernelMessage& message) {
  return *message.mutable_adddevicemessage()->mutable_device()->mutable_definition();
}

TEST(DriverBoundsTest, BeyondABoundTheDriverAndTheCheckBothRefuse) {
  // Each change goes one byte or one entry past a single bound. Added entries are left empty, so
  // it is their count alone that breaks the limit. The two expected answers differ just for the
  // 4,097 generic bytes.
  const struct {
    const char* what;
    std::function<void(proto::UserToKernelMessage&)> change;
    bool within;
    bool driverDecodes;
  } cases[] = {
      {"every bound reached", [](auto&) {}, true, true},
      {"1,025 IN bytes",
       [](auto& m) { m.mutable_usbintransfermessage()->mutable_data()->push_back('x'); }, false,
       false},
      {"1,025 completion bytes",
       [](auto& m) { m.mutable_usbtransferresponsemessage()->mutable_data()->push_back('x'); },
       false, false},
      {"19-byte device descriptor",
       [](auto& m) { Definition(m).mutable_devicedescriptor()->mutable_data()->push_back('x'); },
       false, false},
      {"a fourth configuration", [](auto& m) { Definition(m).add_configdescriptors(); }, false,
       false},
      {"a 513-byte configuration",
       [](auto& m) { Definition(m).mutable_configdescriptors(2)->mutable_data()->push_back('x'); },
       false, false},
      {"a ninth string", [](auto& m) { Definition(m).add_stringdescriptors(); }, false, false},
      {"a 257-byte string",
       [](auto& m) { Definition(m).mutable_stringdescriptors(0)->mutable_data()->push_back('x'); },
       false, false},
      {"a sixth generic descriptor", [](auto& m) { Definition(m).add_genericdescriptors(); }, false,
       false},
      // Read by callback: the decoder takes it, the driver's own cap does not.
      {"4,097 generic bytes",
       [](auto& m) { Definition(m).mutable_genericdescriptors(4)->mutable_data()->push_back('x'); },
       false, true},
  };
  for (const auto& c : cases) {
    // A fresh message for each case, since a change left over from an earlier one would hide what
    // this one does.
    proto::UserToKernelMessage message = AtTheBounds();
    c.change(message);
    EXPECT_EQ(WithinDriverBounds(message), c.within) << c.what;
    // The message is encoded by protobuf and decoded by nanopb, so the check is measured against
    // real decoding and not against a second copy of the numbers.
    NanopbMessage<zarn_usb_proto_UserToKernelMessage> driver(
        zarn_usb_proto_UserToKernelMessage_fields, testing::AddedDefinition);
    EXPECT_EQ(driver.Decode(message.SerializeAsString()), c.driverDecodes) << c.what;
  }
}

TEST(DriverBoundsTest, MembersAreCheckedOnTheirOwn) {
  proto::UsbTransferMessage transfer;
  // One byte more than the 1,024 a transfer may carry.
  transfer.set_data(std::string(1025, 'x'));
  EXPECT_FALSE(WithinDriverBounds(transfer));
  EXPECT_TRUE(WithinDriverBounds(proto::UsbTransferMessage()));
  EXPECT_TRUE(WithinDriverBounds(proto::AddDeviceMessage()));
  EXPECT_TRUE(WithinDriverBounds(proto::UserToKernelMessage()));
  // The fourth configuration fails the add message, while the IN transfer beside it, at exactly
  // 1,024 bytes, still passes when asked on its own.
  proto::UserToKernelMessage message = AtTheBounds();
  Definition(message).add_configdescriptors();
  EXPECT_FALSE(WithinDriverBounds(message.adddevicemessage()));
  EXPECT_TRUE(WithinDriverBounds(message.usbintransfermessage()));
}

}  // namespace
}  // namespace zarn::usb
