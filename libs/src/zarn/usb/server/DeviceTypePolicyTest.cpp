/*
 * Checks the device policy with definitions built in memory, so no driver or device is involved.
 * Hid and Gamepad build the definitions, and one table pairs each with a set of flags and the
 * expected verdict of IsDeviceTypeRejected. A second test walks NextHidItem over a hand-made byte
 * string, covering item sizes, byte order and a cut-short end.
 */
#include "zarn/usb/server/DeviceTypePolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/usb/testing/UsbDefinitions.h"

namespace zarn::usb::dll::server {
namespace {

using namespace usbdriver::testing;

std::string Raw(std::initializer_list<uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Builds a device with one configuration holding one interface and one endpoint. The defaults make
// it a HID device with no device-level class, so a case changes only the property it tests. An
// empty report adds no report descriptor at all.
proto::DeviceDefinition Hid(const std::string& report, uint8_t interfaceClass = 3,
                            uint8_t deviceClass = 0) {
  proto::DeviceDefinition definition;
  std::vector<uint8_t> device = MouseDeviceDescriptor();
  // Byte 4 is the device class that HasHidDeviceClass reads.
  device[4] = deviceClass;
  definition.mutable_devicedescriptor()->set_data(Text(device));
  definition.add_configdescriptors()->set_data(
      Text(Configuration({Interface(0, 0, 1, interfaceClass), Endpoint(0x81)})));
  if (!report.empty()) {
    auto* generic = definition.add_genericdescriptors();
    generic->set_type(0x22);
    generic->set_data(report);
  }
  return definition;
}

// More than one configuration breaks the exact match even though each copy is identical, because
// IsExactGamepad requires exactly one.
proto::DeviceDefinition Gamepad(int configs = 1) {
  proto::DeviceDefinition definition;
  definition.mutable_devicedescriptor()->set_data(
      std::string(std::begin(kGamepadDeviceDescriptor), std::end(kGamepadDeviceDescriptor)));
  for (int i = 0; i < configs; ++i)
    definition.add_configdescriptors()->set_data(
        std::string(std::begin(kGamepadConfigDescriptor), std::end(kGamepadConfigDescriptor)));
  return definition;
}

struct Flags {
  bool hid, gamepad, fido;
};
// The values are in the order hid, gamepad, fido, so each kNo constant switches off just the flag
// it names.
constexpr Flags kAll{true, true, true}, kNoHid{false, true, true}, kNoGamepad{true, false, true},
    kNoFido{true, true, false}, kOnlyHid{true, false, false};

TEST(DeviceTypePolicyTest, JudgesEachKindByItsFlagAndTurnsAwayAnythingNotHid) {
  const std::string mouseReport = Raw({0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0});
  // The same usage page in two encodings: prefix 0x06 carries two data bytes and 0x07 carries
  // four, and both decode to 0xF1D0.
  const std::string fido2 = Raw({0x06, 0xD0, 0xF1, 0x09, 0x01});
  const std::string fido4 = Raw({0x07, 0xD0, 0xF1, 0x00, 0x00});
  // The last item (a two-byte logical maximum) is cut short: the page before it still counts.
  const std::string fidoCut = Raw({0x06, 0xD0, 0xF1, 0x26, 0xFF});
  // Prefix 0x05 carries a single byte, so the value is 0xD0 and cannot equal 0xF1D0.
  const std::string oneByte = Raw({0x05, 0xD0});
  proto::DeviceDefinition alteredGamepad = Gamepad();
  std::string config = alteredGamepad.configdescriptors(0).data();
  // Byte 8 goes from 0xFA to 0xFB while the length stays the same, so it is the byte comparison
  // and not the size check that has to notice the change.
  config[8] = char(0xFB);
  alteredGamepad.mutable_configdescriptors(0)->set_data(config);

  const struct {
    const char* name;
    proto::DeviceDefinition definition;
    Flags flags;
    bool rejected;
  } cases[] = {
      {"mouse, all allowed", Hid(mouseReport), kAll, false},
      {"mouse, hid off", Hid(mouseReport), kNoHid, true},
      {"mouse, fido off", Hid(mouseReport), kNoFido, false},
      {"gamepad, gamepad off", Gamepad(), kNoGamepad, true},
      {"gamepad, only gamepad", Gamepad(), {false, true, false}, false},
      {"gamepad, all allowed", Gamepad(), kAll, false},
      // Not the exact gamepad: its vendor interfaces are not HID.
      {"gamepad with two configurations", Gamepad(2), kAll, true},
      {"gamepad with one byte changed", alteredGamepad, kAll, true},
      {"fido 06 D0 F1, fido off", Hid(fido2), kNoFido, true},
      {"fido 06 D0 F1, hid off", Hid(fido2), kNoHid, false},
      {"fido 07 D0 F1 00 00, fido off", Hid(fido4), kNoFido, true},
      {"fido 07 D0 F1 00 00, only hid", Hid(fido4), kOnlyHid, true},
      {"fido with a cut-short last item", Hid(fidoCut), kNoFido, true},
      {"one-byte page never matches", Hid(oneByte), kNoFido, false},
      {"mass storage, all allowed", Hid("", 8), kAll, true},
      {"mass storage, only hid", Hid("", 8), kOnlyHid, true},
      {"no interface at all", proto::DeviceDefinition(), kAll, true},
      // The device-level class counts too: one HID interface does not make a hub or a
      // storage or vendor device HID.
      {"device class 3 with a HID interface", Hid(mouseReport, 3, 3), kOnlyHid, false},
      {"device class 8 with a HID interface", Hid(mouseReport, 3, 8), kAll, true},
      {"device class 9 with a HID interface", Hid(mouseReport, 3, 9), kAll, true},
      {"device class 0xFF with a HID interface", Hid(mouseReport, 3, 0xFF), kAll, true},
      {"fido under device class 0xFF", Hid(fido2, 3, 0xFF), kAll, true},
  };
  // The case name is printed on failure, since every row fails at the same statement.
  for (const auto& c : cases)
    EXPECT_EQ(IsDeviceTypeRejected(c.definition, c.flags.hid, c.flags.gamepad, c.flags.fido),
              c.rejected)
        << c.name;
}

TEST(DeviceTypePolicyTest, ReadsShortItemsLittleEndianAndStopsAtOneThatDoesNotFit) {
  // Three items lie end to end: 07 with four data bytes, FE with two, and 26, which asks for two
  // but has one left. Position therefore goes from 0 to 5 and then to 8 before the walk stops.
  const std::string data = Raw({0x07, 0xD0, 0xF1, 0x01, 0x00, 0xFE, 0x02, 0x03, 0x26, 0xFF});
  size_t position = 0;
  auto first = NextHidItem(data, position);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, 1);
  EXPECT_EQ(first->tag, 0);
  // The third data byte, 01, lands in bits 16 to 23, which shows that all four bytes are read and
  // not just the lower two.
  EXPECT_EQ(first->value, 0x0001F1D0u);
  // The low bits of 0xFE are 2, so it is read like any other prefix: two data bytes, type 3, tag
  // 15, and 02 03 gives 0x0302.
  auto longPrefix = NextHidItem(data, position);
  ASSERT_TRUE(longPrefix);
  EXPECT_EQ(longPrefix->type, 3);
  EXPECT_EQ(longPrefix->tag, 15);
  EXPECT_EQ(longPrefix->value, 0x0302u);
  // One byte remains where two are needed, so the partial value is not returned.
  EXPECT_FALSE(NextHidItem(data, position));
}

}  // namespace
}  // namespace zarn::usb::dll::server
