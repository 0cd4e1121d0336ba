// The schema's wire format as both ends must see it: explicit presence, closed enumerations kept
// as unknown fields, the unused field number, the unsigned device id of a transfer.
#include <gtest/gtest.h>

#include <string>

#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb {
namespace {

using proto::ClientToServerMessage;
using proto::UsbTransferMessage;

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(UsbSchemaTest, PresentZeroFieldsAreWritten) {
  proto::ServerToClientMessage ready;
  ready.mutable_serverreadymessage()->set_status(0);
  EXPECT_EQ(Hex(ready.SerializeAsString()), "2A 02 08 00");

  proto::ServerToClientMessage unavailable;
  unavailable.mutable_usbunavailablemessage()->set_reason(proto::driver_not_available);
  EXPECT_EQ(Hex(unavailable.SerializeAsString()), "32 02 08 01");

  proto::GetFromKernelMessage first;
  first.set_messageid(0);
  first.set_offset(0);
  EXPECT_EQ(Hex(first.SerializeAsString()), "08 00 10 00");
  // Without messageId the driver answers nothing: absence must stay distinguishable from 0.
  EXPECT_EQ(proto::GetFromKernelMessage().SerializeAsString(), "");
}

TEST(UsbSchemaTest, OutOfRangeEnumValuesParseAbsentAndAreWrittenBack) {
  // transferType (field 4) = 7 and packet (field 5) = 9, between requestId 1 and endpoint 0x81.
  const std::string wire("\x08\x01\x20\x07\x28\x09\x30\x81\x01", 9);
  UsbTransferMessage transfer;
  ASSERT_TRUE(transfer.ParseFromString(wire));
  EXPECT_FALSE(transfer.has_transfertype());
  EXPECT_FALSE(transfer.has_packet());
  EXPECT_EQ(transfer.requestid(), 1);
  EXPECT_EQ(transfer.endpoint(), 0x81);
  // Known fields first, then the unknown ones as received.
  EXPECT_EQ(Hex(transfer.SerializeAsString()), "08 01 30 81 01 20 07 28 09");

  // Forwarded by merge into another envelope, the unknown values travel along.
  proto::UserToKernelMessage forwarded;
  forwarded.mutable_usbtransferresponsemessage()->MergeFrom(transfer);
  UsbTransferMessage again;
  ASSERT_TRUE(again.ParseFromString(forwarded.usbtransferresponsemessage().SerializeAsString()));
  EXPECT_EQ(Hex(again.SerializeAsString()), "08 01 30 81 01 20 07 28 09");
}

TEST(UsbSchemaTest, UnusedFieldFourOfADefinitionSurvivesARoundTrip) {
  // deviceDescriptor {data "\x12"}, then field 4 as a length-delimited "ab", then one config.
  const std::string wire(
      "\x0a\x03\x0a\x01\x12\x22\x02"
      "ab\x12\x02\x0a\x00",
      13);
  proto::DeviceDefinition definition;
  ASSERT_TRUE(definition.ParseFromString(wire));
  EXPECT_EQ(definition.configdescriptors_size(), 1);
  EXPECT_EQ(definition.stringdescriptors_size(), 0);
  EXPECT_EQ(definition.genericdescriptors_size(), 0);
  const std::string again = definition.SerializeAsString();
  EXPECT_NE(again.find(std::string("\x22\x02"
                                   "ab",
                                   4)),
            std::string::npos)
      << Hex(again);
  EXPECT_EQ(again.size(), wire.size());
}

TEST(UsbSchemaTest, TransferDeviceIdIsUnsignedButRemovalIdIsNot) {
  UsbTransferMessage transfer;
  transfer.set_deviceid(4294967295u);
  UsbTransferMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(transfer.SerializeAsString()));
  EXPECT_EQ(parsed.deviceid(), 4294967295u);

  // The same five-byte varint in the int32 id of a removal reads as -1.
  proto::RemoveDeviceMessage removal;
  ASSERT_TRUE(removal.ParseFromString(std::string("\x08\xff\xff\xff\xff\x0f", 6)));
  EXPECT_EQ(removal.deviceid(), -1);
}

TEST(UsbSchemaTest, EnvelopeMembersAreIndependent) {
  ClientToServerMessage message;
  message.set_id(5);
  message.mutable_adddevicemessage()->mutable_device()->set_id(3);
  message.mutable_usbintransfermessage()->set_data("in");
  ClientToServerMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  EXPECT_TRUE(parsed.has_adddevicemessage());
  EXPECT_TRUE(parsed.has_usbintransfermessage());
  EXPECT_EQ(parsed.usbintransfermessage().data(), "in");

  proto::UserToKernelMessage forwarded;
  forwarded.mutable_adddevicemessage()->MergeFrom(parsed.adddevicemessage());
  forwarded.mutable_usbintransfermessage()->MergeFrom(parsed.usbintransfermessage());
  // Fields 1 and 4 of the driver's message, both present.
  EXPECT_EQ(Hex(forwarded.SerializeAsString()), "0A 04 0A 02 10 03 22 04 3A 02 69 6E");
}

TEST(UsbSchemaTest, MalformedBytesAreRejectedWhole) {
  ClientToServerMessage message;
  EXPECT_FALSE(message.ParseFromString(std::string("\x12\x05\x0a", 3)));  // length past the end
  EXPECT_FALSE(message.ParseFromString(std::string("\x08", 1)));          // varint cut short
}

}  // namespace
}  // namespace zarn::usb
