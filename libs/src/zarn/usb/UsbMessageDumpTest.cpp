/*
 * Compares the log text of USB messages with exact strings, including the spaces and empty lines
 * that absent fields leave behind. InterruptOut supplies the transfer most tests embed, and Bytes
 * supplies data of a chosen length. The transfer's own text is settled first; the later tests then
 * check which members the enclosing messages pick, in what order, and whether the data comes
 * along.
 */
#include "zarn/usb/UsbMessageDump.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::usb {
namespace {

using proto::UsbTransferMessage;

// Each byte holds its own index, so a wrong or missing byte shows up in the hex rows at once.
std::string Bytes(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Has neither a packet nor an error code, so its second line goes straight from the type to the
// completion and there is no fourth line.
UsbTransferMessage InterruptOut() {
  UsbTransferMessage transfer;
  transfer.set_deviceid(3);
  transfer.set_direction(true);
  transfer.set_requestid(17);
  transfer.set_transfertype(proto::interrupt);
  transfer.set_complete(false);
  transfer.set_data(std::string("\x01\x02\x03", 3));
  return transfer;
}

TEST(UsbMessageDumpTest, TransferLines) {
  // Exactly one full row: the row's own line feed and the one that closes the data give the empty
  // line at the end.
  UsbTransferMessage sixteen = InterruptOut();
  sixteen.set_data(Bytes(16));
  // Four bytes into the second row, whose offset prints as 0010.
  UsbTransferMessage twenty = InterruptOut();
  twenty.set_data(Bytes(20));
  UsbTransferMessage handshake;
  // The largest 32-bit unsigned value, which must not print as -1.
  handshake.set_deviceid(4294967295u);
  handshake.set_direction(false);
  handshake.set_packet(proto::unknown);
  handshake.set_complete(true);
  // A negative code keeps its sign, and the text ends behind it with a space instead of a line
  // feed.
  handshake.set_errorcode(-5);
  // Stops right at the gap after the eighth byte, so the row ends in a space.
  UsbTransferMessage eightBytes;
  eightBytes.set_data(Bytes(8));

  const struct {
    const char* what;
    UsbTransferMessage transfer;
    bool withData;
    std::string text;
  } cases[] = {
      {"nothing present", UsbTransferMessage(), true, "??  ?? \n\nNo data\n"},
      {"nothing present, no data asked", UsbTransferMessage(), false, "??  ?? \n\nNo data\n"},
      {"three bytes", InterruptOut(), true,
       "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 3 \n0000 010203\n"},
      {"size only", InterruptOut(), false,
       "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 3 \n"},
      {"a full row ends its own line", sixteen, true,
       "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 16 \n"
       "0000 0001020304050607 08090A0B0C0D0E0F\n\n"},
      {"second row", twenty, true,
       "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 20 \n"
       "0000 0001020304050607 08090A0B0C0D0E0F\n0010 10111213\n"},
      {"packet, completion, error", handshake, true,
       "DEV 4294967295 S<-C ?? \nPacket UNK Complete \nNo data\nError Code -5 "},
      {"eight bytes", eightBytes, true, "??  ?? \n\nData Size 8 \n0000 0001020304050607 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeUsbTransferMessage(c.transfer, c.withData), c.text) << c.what;
  }
}

TEST(UsbMessageDumpTest, OutOfRangeTransferTypeParsesAbsentAndPrintsNoType) {
  UsbTransferMessage transfer;
  // Raw wire bytes, since the value 7 is outside the enum. 20 is the tag of field 4 and 28 that of
  // field 5, both varints. The parser does not accept 7 as a transfer type and leaves the field
  // absent, so no "Type" is printed, while packet 5 is a known value and prints as UNK.
  ASSERT_TRUE(transfer.ParseFromString(std::string("\x20\x07\x28\x05", 4)));
  EXPECT_EQ(describeUsbTransferMessage(transfer, false), "??  ?? \nPacket UNK \nNo data\n");
}

TEST(UsbMessageDumpTest, ViewerMessagesNameTheirFirstMember) {
  proto::ClientToServerMessage onlyId;
  // An id is not among the members that give a name, so the brackets stay empty.
  onlyId.set_id(9);
  EXPECT_EQ(describeClientToServerMessage(onlyId), "Client->Server Message [] ");

  proto::ClientToServerMessage addAndIn;
  // Calling the mutable accessor is enough to make the member present. It comes first in the
  // order, so the IN transfer set next is neither named nor described.
  addAndIn.mutable_adddevicemessage();
  *addAndIn.mutable_usbintransfermessage() = InterruptOut();
  EXPECT_EQ(describeClientToServerMessage(addAndIn), "Client->Server Message [AddDeviceMessage] ");

  proto::ClientToServerMessage inAndCompletion;
  *inAndCompletion.mutable_usbintransfermessage() = InterruptOut();
  // Also present, but the IN transfer is looked at before it.
  inAndCompletion.mutable_usbtransfercompletemessage();
  EXPECT_EQ(describeClientToServerMessage(inAndCompletion),
            "Client->Server Message [UsbInTransferMessage] \n"
            "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 3 \n");

  proto::ClientToServerMessage completion;
  completion.mutable_usbtransfercompletemessage();
  // This member has no name in the text and does not disturb the choice of the completion. The
  // completion itself is empty and so prints its placeholders.
  completion.mutable_setconfigurationmessage()->set_deviceid(1);
  EXPECT_EQ(describeClientToServerMessage(completion),
            "Client->Server Message [UsbTransferCompleteMessage] \n??  ?? \n\nNo data\n");
}

TEST(UsbMessageDumpTest, HostMessagesNameTheirFirstMember) {
  proto::ServerToClientMessage ready;
  ready.set_id(1);
  // The ready message is not one of the named members, so the brackets are empty here too.
  ready.mutable_serverreadymessage()->set_status(0);
  EXPECT_EQ(describeServerToClientMessage(ready), "Server->Client Message [] ");

  proto::ServerToClientMessage removed;
  // The answer wins over the transfer present with it, and no transfer lines follow.
  removed.mutable_removedeviceresponse();
  removed.mutable_usbtransfermessage();
  EXPECT_EQ(describeServerToClientMessage(removed),
            "Server->Client Message [RemoveDeviceResponse] ");

  proto::ServerToClientMessage transfer;
  *transfer.mutable_usbtransfermessage() = InterruptOut();
  EXPECT_EQ(describeServerToClientMessage(transfer),
            "Server->Client Message [UsbTransferMessage] \n"
            "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 3 \n");
}

TEST(UsbMessageDumpTest, DriverMessages) {
  EXPECT_EQ(describeKernelToUserMessage(proto::KernelToUserMessage()),
            "KernelToUserMessage Id: ??\n");
  proto::KernelToUserMessage request;
  request.set_id(12);
  *request.mutable_usbtransfermessage() = InterruptOut();
  // The answer is present but leaves no trace: the text covers the id and the transfer.
  request.mutable_adddeviceresponse()->set_success(true);
  EXPECT_EQ(describeKernelToUserMessage(request),
            "KernelToUserMessage Id: 12\nTransferMessage\n"
            "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 3 \n0000 010203\n");

  proto::UserToKernelMessage command;
  // Set in a different order from the one expected below, which shows that the text follows the
  // function's order and not the caller's.
  command.mutable_removedevicemessage()->set_deviceid(4);
  // Present without a device, hence "No Shared Device".
  command.mutable_adddevicemessage();
  command.mutable_usbtransferresponsemessage()->set_requestid(2);
  *command.mutable_usbintransfermessage() = InterruptOut();
  EXPECT_EQ(describeUserToKernelMessage(command),
            "Sending UserToKernelMessage\n"
            "InTransferMessage\n"
            "DEV 3 S->C REQ 17 \nType INT Incomplete \nData Size 3 \n0000 010203\n"
            "TransferResponseMessage\n??  REQ 2 \n\nNo data\n"
            "AddDeviceMessage\nNo Shared Device\n"
            "RemoveDeviceMessage\nRemoveDeviceMessage DeviceId: 4 \n");
  EXPECT_EQ(describeRemoveDeviceMessage(proto::RemoveDeviceMessage()),
            "RemoveDeviceMessage No DeviceId \n");
}

TEST(UsbMessageDumpTest, SharedDevice) {
  proto::SharedUsbDevice unnamed;
  unnamed.set_id(7);
  unnamed.set_address(2);
  unnamed.set_guid("USB\\VID_046D&PID_C52B\\5&1");
  EXPECT_EQ(describeSharedUsbDevice(unnamed),
            "Id: 7 Bus: ?? Addr: 2\nName: Guid USB\\VID_046D&PID_C52B\\5&1\n");

  proto::SharedUsbDevice named;
  named.set_bus(1);
  named.set_name("Mouse");
  // Empty but present, so the "Description: " line appears with nothing behind it.
  named.set_description("");
  // An empty definition still lists every kind of descriptor, with counts of 0.
  named.mutable_definition();
  EXPECT_EQ(describeSharedUsbDevice(named),
            "Id: ?? Bus: 1 Addr: ??\nName: Mouse\nDescription: \nDeviceDefinition\n"
            "DeviceDescriptor\nNo Device Descriptor\nConfigDescriptors (0):\n"
            "StringDescriptors (0):\nGenericDescriptors (0):\n");

  // The device text is the same as on its own, placed behind the two headings of the message.
  proto::UserToKernelMessage add;
  *add.mutable_adddevicemessage()->mutable_device() = unnamed;
  EXPECT_EQ(describeUserToKernelMessage(add),
            "Sending UserToKernelMessage\nAddDeviceMessage\nSharedUsbDevice\n"
            "Id: 7 Bus: ?? Addr: 2\nName: Guid USB\\VID_046D&PID_C52B\\5&1\n");
}

}  // namespace
}  // namespace zarn::usb
