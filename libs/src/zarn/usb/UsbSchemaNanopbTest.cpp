// The driver's nanopb form of the schema against the host's protobuf classes: what one end
// encodes, the other decodes field for field, and back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zarn/usb/testing/NanopbForm.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb {
namespace {

using testing::NanopbMessage;

// Fills a transfer with edge values for the round trips and for the field checks in
// DriverSeesTheHostsFieldsByName; changing a number here means changing the expectations there
// too.
proto::UsbTransferMessage ControlTransfer() {
  proto::UsbTransferMessage transfer;
  transfer.set_requestid(1);
  transfer.set_direction(true);
  // The largest unsigned 32-bit value; read through a signed field it would come back as -1.
  transfer.set_deviceid(4294967295u);
  transfer.set_transfertype(proto::control);
  transfer.set_packet(proto::stall);
  transfer.set_endpoint(0x80);
  // The driver's data field carries its own size and a fixed capacity, so 1024 bytes must fit
  // there or Decode fails and the round trip yields "!".
  transfer.set_data(std::string(1024, '\xa5'));
  // False is set on purpose: the field has to arrive as present and false, which differs from
  // absent.
  transfer.set_complete(false);
  transfer.set_errorcode(-1);
  auto* setup = transfer.mutable_setuppacket();
  setup->set_requesttype(0x81);
  setup->set_request(6);
  setup->set_value(0x2200);
  setup->set_index(0);
  // 0x400 is 1024, the length of the data above.
  setup->set_length(0x400);
  return transfer;
}

// Builds a device whose descriptor lists mix filled, empty and absent data, because the two
// encoders must agree on all three. The order of the generic descriptors matters: the slot checks
// on Generics() count on data in slot 0, none in slot 1 and empty data in slot 2.
proto::SharedUsbDevice Device() {
  proto::SharedUsbDevice device;
  auto* definition = device.mutable_definition();
  definition->mutable_devicedescriptor()->set_data(std::string(18, '\x12'));
  definition->add_configdescriptors()->set_data(std::string(34, '\x09'));
  // Empty but present data still takes bytes on the wire: this entry is 12 02 0A 00, and dropping
  // the inner 0A 00 would break the byte comparison.
  definition->add_configdescriptors()->set_data("");
  auto* string = definition->add_stringdescriptors();
  // The explicit length 4 keeps the trailing zero byte; built from the literal alone, the string
  // would stop after three bytes.
  string->set_data(std::string("\x04\x03\x41\x00", 4));
  string->set_id(2);
  string->set_langid(1033);
  auto* report = definition->add_genericdescriptors();
  report->set_index(0);
  report->set_type(0x22);
  report->set_data(std::string(52, '\x05'));
  definition->add_genericdescriptors()->set_type(0x21);  // without data
  // Present and empty, the counterpart of the descriptor before it, which has no data field at
  // all.
  definition->add_genericdescriptors()->set_data("");
  device.set_id(-7);
  device.set_bus(1);
  device.set_address(4);
  return device;
}

// The same device with the strings the driver skips.
proto::SharedUsbDevice NamedDevice() {
  // Starts from Device() so that the two differ in these three strings only; the named case can
  // then expect exactly the bytes of the unnamed one.
  proto::SharedUsbDevice device = Device();
  device.set_guid("USB\\VID_046D&PID_C52B\\5&1");
  device.set_name("Mouse");
  device.set_description("USB Receiver");
  return device;
}

// Decodes with nanopb, encodes again and returns the bytes; "!" when either step fails.
template <typename Nano>
std::function<std::string(const std::string&)> ThroughDriver(
    const pb_msgdesc_t* fields, typename NanopbMessage<Nano>::Definition definition = nullptr) {
  // Both pointers are captured by value, so the returned function can be stored in the case table
  // and run later. Each call works on a fresh message, and nothing carries over from one case to
  // the next.
  return [fields, definition](const std::string& bytes) {
    NanopbMessage<Nano> message(fields, definition);
    // A lone "!" cannot pass for a real message: 0x21 is the tag of field 4 with a 64-bit value,
    // and the eight bytes of that value are missing.
    if (!message.Decode(bytes)) return std::string("!");
    return message.Encode().value_or("!");
  };
}

// Serializes each message with the host's classes, sends the bytes through nanopb decode and
// encode, and compares the result with the expected bytes. Comparing bytes instead of fields also
// catches a changed field order, a lost zero or an added default.
TEST(UsbSchemaNanopbTest, EveryKindCrossesBetweenTheTwoEncoders) {
  proto::ClientToServerMessage client;
  client.set_id(-3);
  *client.mutable_adddevicemessage()->mutable_device() = Device();
  client.mutable_removedevicemessage()->set_deviceid(-7);
  *client.mutable_usbtransfercompletemessage() = ControlTransfer();
  client.mutable_usbintransfermessage()->set_data("");
  client.mutable_setconfigurationmessage()->set_configurationvalue(1);

  proto::ServerToClientMessage server;
  // Zero is written because the field has explicit presence; an encoder that dropped defaults
  // would return shorter bytes.
  server.set_id(0);
  *server.mutable_usbtransfermessage() = ControlTransfer();
  server.mutable_adddeviceresponse()->set_success(false);
  server.mutable_removedeviceresponse()->set_deviceid(2);
  server.mutable_serverreadymessage()->set_status(0);
  server.mutable_usbunavailablemessage()->set_reason(proto::driver_not_available);

  proto::UserToKernelMessage command;
  *command.mutable_adddevicemessage()->mutable_device() = Device();
  command.mutable_removedevicemessage()->set_deviceid(2);
  *command.mutable_usbtransferresponsemessage() = ControlTransfer();
  command.mutable_usbintransfermessage()->set_endpoint(0x81);

  proto::UserToKernelResponse response;
  response.mutable_adddeviceresponse()->set_deviceid(3);
  response.mutable_removedeviceresponse()->set_success(true);
  response.mutable_usbtransfermessage()->set_errorcode(0);

  proto::KernelToUserMessage request;
  request.set_id(1);
  *request.mutable_usbtransfermessage() = ControlTransfer();
  // Touching the submessage without setting a field makes it present and empty, so the driver's
  // form has to write it back with length 0.
  request.mutable_adddeviceresponse();
  request.mutable_removedeviceresponse()->set_success(true);

  proto::GetFromKernelMessage fetch;
  fetch.set_messageid(0);
  fetch.set_offset(0);

  proto::GetFromKernelResponse chunk;
  // Offset 512 with 512 bytes and 0 remaining describes the last chunk of a 1024-byte message.
  chunk.set_messageid(1);
  chunk.set_offset(512);
  chunk.set_data(std::string(512, 'k'));
  chunk.set_remaining(0);

  proto::SimplePacketMessage packet;
  // Above 2147483647, the signed 32-bit maximum, so the upper half of the unsigned range is
  // covered.
  packet.set_type(4000000000u);
  packet.set_data(std::string(1024, 'p'));

  proto::ClientCommandResponse list;
  // Ten entries also test capacity: nanopb refuses a repeated field that overflows its array, and
  // the case would then return "!".
  for (int i = 0; i < 10; ++i) *list.mutable_listdevicesresponse()->add_devices() = Device();
  list.mutable_connectdeviceresponse()->set_deviceid(1);
  list.mutable_disconnectdeviceresponse()->set_success(false);
  list.set_success(true);

  // The strings the driver skips come back without them.
  proto::ClientToServerMessage namedClient = client;
  *namedClient.mutable_adddevicemessage()->mutable_device() = NamedDevice();
  proto::ClientCommandMessage connect;
  connect.mutable_listdevicesmessage()->set_argument(0);
  connect.mutable_connectdevicemessage()->set_guid("{a}");
  connect.mutable_disconnectdevicemessage()->set_guid("{b}");
  // What is left of connect after the driver: both guid strings are gone, but their submessages
  // stay present and empty, and the argument 0 survives.
  proto::ClientCommandMessage connectKept;
  connectKept.mutable_listdevicesmessage()->set_argument(0);
  connectKept.mutable_connectdevicemessage();
  connectKept.mutable_disconnectdevicemessage();

  using ClientNano = zarn_usb_proto_ClientToServerMessage;
  // Tells NanopbMessage where the device definition sits, which it needs to collect the generic
  // data. The address points into the message passed in and is valid only as long as that message.
  const auto clientDefinition = [](ClientNano& m) { return &m.addDeviceMessage.device.definition; };
  // One row per message kind: the host's bytes, the trip through the driver's form, and the bytes
  // expected back. The std::function hides the differing nanopb types, so a single loop can run
  // them all.
  const struct {
    const char* kind;
    std::string bytes;
    std::function<std::string(const std::string&)> throughDriver;
    std::string back;
  } cases[] = {
      {"ClientToServerMessage", client.SerializeAsString(),
       ThroughDriver<ClientNano>(zarn_usb_proto_ClientToServerMessage_fields, clientDefinition),
       client.SerializeAsString()},
      {"ClientToServerMessage, named device", namedClient.SerializeAsString(),
       ThroughDriver<ClientNano>(zarn_usb_proto_ClientToServerMessage_fields, clientDefinition),
       client.SerializeAsString()},
      {"ServerToClientMessage", server.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_ServerToClientMessage>(
           zarn_usb_proto_ServerToClientMessage_fields),
       server.SerializeAsString()},
      {"UserToKernelMessage", command.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_UserToKernelMessage>(zarn_usb_proto_UserToKernelMessage_fields,
                                                         testing::AddedDefinition),
       command.SerializeAsString()},
      {"UserToKernelResponse", response.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_UserToKernelResponse>(
           zarn_usb_proto_UserToKernelResponse_fields),
       response.SerializeAsString()},
      {"KernelToUserMessage", request.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_KernelToUserMessage>(zarn_usb_proto_KernelToUserMessage_fields),
       request.SerializeAsString()},
      {"GetFromKernelMessage", fetch.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_GetFromKernelMessage>(
           zarn_usb_proto_GetFromKernelMessage_fields),
       fetch.SerializeAsString()},
      {"GetFromKernelResponse", chunk.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_GetFromKernelResponse>(
           zarn_usb_proto_GetFromKernelResponse_fields),
       chunk.SerializeAsString()},
      {"SimplePacketMessage", packet.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_SimplePacketMessage>(zarn_usb_proto_SimplePacketMessage_fields),
       packet.SerializeAsString()},
      {"ClientCommandResponse", list.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_ClientCommandResponse>(
           zarn_usb_proto_ClientCommandResponse_fields),
       // The generic data of listed devices has no callback attached: skipped.
       [&] {
         // Works on a copy, since list itself is still the input of this case. Clearing removes
         // the field rather than emptying it; the descriptors stay, three per device, with
         // whatever index and type they had.
         proto::ClientCommandResponse kept = list;
         for (auto& device : *kept.mutable_listdevicesresponse()->mutable_devices()) {
           for (auto& generic : *device.mutable_definition()->mutable_genericdescriptors()) {
             generic.clear_data();
           }
         }
         return kept.SerializeAsString();
       }()},
      {"ClientCommandMessage", connect.SerializeAsString(),
       ThroughDriver<zarn_usb_proto_ClientCommandMessage>(
           zarn_usb_proto_ClientCommandMessage_fields),
       connectKept.SerializeAsString()},
  };
  // EXPECT rather than ASSERT lets the remaining kinds run after a mismatch, and the kind names
  // the failing row.
  for (const auto& c : cases) {
    // The driver's encoding equals the host's, byte for byte, so the host reads it back as sent.
    EXPECT_EQ(c.throughDriver(c.bytes), c.back) << c.kind;
  }
}

// Reads the decoded nanopb struct directly. The round trip above cannot notice two fields of the
// same type whose names are swapped in the driver's form, because the bytes would still match.
TEST(UsbSchemaNanopbTest, DriverSeesTheHostsFieldsByName) {
  proto::UserToKernelMessage command;
  *command.mutable_adddevicemessage()->mutable_device() = NamedDevice();
  *command.mutable_usbtransferresponsemessage() = ControlTransfer();
  NanopbMessage<zarn_usb_proto_UserToKernelMessage> driver(
      zarn_usb_proto_UserToKernelMessage_fields, testing::AddedDefinition);
  // Everything below reads the decoded struct, so a failed decode ends the test here.
  ASSERT_TRUE(driver.Decode(command.SerializeAsString()));
  // A reference into driver, as are the ones taken from it below; none of them may outlive it.
  const auto& m = driver.Get();

  ASSERT_TRUE(m.has_usbTransferResponseMessage);
  const auto& t = m.usbTransferResponseMessage;
  EXPECT_TRUE(t.has_deviceId);
  EXPECT_EQ(t.deviceId, 4294967295u);
  EXPECT_EQ(t.requestId, 1);
  EXPECT_EQ(t.endpoint, 0x80);
  EXPECT_TRUE(t.has_transferType);
  EXPECT_EQ(t.transferType, zarn_usb_proto_TransferType_control);
  EXPECT_EQ(t.packet, zarn_usb_proto_PacketType_stall);
  EXPECT_EQ(t.data.size, 1024u);
  // Presence and value are separate members in nanopb: has_complete is true while complete itself
  // is false.
  EXPECT_TRUE(t.has_complete);
  EXPECT_FALSE(t.complete);
  EXPECT_EQ(t.errorCode, -1);
  EXPECT_EQ(t.setupPacket.value, 0x2200);
  EXPECT_EQ(t.setupPacket.length, 0x400);
  // Members the host did not set must not appear as present just because their neighbours are.
  EXPECT_FALSE(m.has_usbInTransferMessage);
  EXPECT_FALSE(m.has_removeDeviceMessage);

  // Each level has its own flag, and device is meaningful only when both are set.
  ASSERT_TRUE(m.has_addDeviceMessage && m.addDeviceMessage.has_device);
  const auto& device = m.addDeviceMessage.device;
  EXPECT_EQ(device.id, -7);
  EXPECT_EQ(device.address, 4);
  const auto& definition = device.definition;
  EXPECT_EQ(definition.deviceDescriptor.data.size, 18u);
  // The count includes the entry with empty data; asserting it first keeps the index below within
  // the filled part of the array.
  ASSERT_EQ(definition.configDescriptors_count, 2u);
  EXPECT_EQ(definition.configDescriptors[0].data.size, 34u);
  ASSERT_EQ(definition.stringDescriptors_count, 1u);
  EXPECT_EQ(definition.stringDescriptors[0].id, 2);
  EXPECT_EQ(definition.stringDescriptors[0].langId, 1033);
  ASSERT_EQ(definition.genericDescriptors_count, 3u);
  EXPECT_EQ(definition.genericDescriptors[0].type, 0x22);
  // Generic data by slot: the descriptor without data shifts nothing.
  EXPECT_EQ(driver.Generics().Data(0), std::string(52, '\x05'));
  // std::nullopt means no data field arrived, while the empty string in the next slot means one
  // arrived with length 0.
  EXPECT_EQ(driver.Generics().Data(1), std::nullopt);
  EXPECT_EQ(driver.Generics().Data(2), "");
}

// Goes the other way: structs filled by hand as driver code would do it, encoded by nanopb and
// parsed by the host's classes.
TEST(UsbSchemaNanopbTest, TheDriversAnswersParseOnTheHost) {
  // The ready check of the host's reader: field 1 present with 0 on a first fetch.
  zarn_usb_proto_GetFromKernelMessage fetch = zarn_usb_proto_GetFromKernelMessage_init_zero;
  // The flag alone decides what is written. messageId keeps its 0 from init_zero and goes out as
  // 08 00, while offset, equally 0 but without its flag, is left out.
  fetch.has_messageId = true;
  NanopbMessage<zarn_usb_proto_GetFromKernelMessage> driver(
      zarn_usb_proto_GetFromKernelMessage_fields);
  driver.Get() = fetch;
  const std::string bytes = driver.Encode().value();
  proto::GetFromKernelMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(parsed.has_messageid());
  EXPECT_FALSE(parsed.has_offset());

  zarn_usb_proto_UserToKernelResponse ack = zarn_usb_proto_UserToKernelResponse_init_zero;
  // Both flags are needed: without this outer one the encoder skips the whole submessage, whatever
  // is set inside it.
  ack.has_usbTransferMessage = true;
  ack.usbTransferMessage.has_errorCode = true;
  NanopbMessage<zarn_usb_proto_UserToKernelResponse> answer(
      zarn_usb_proto_UserToKernelResponse_fields);
  answer.Get() = ack;
  proto::UserToKernelResponse response;
  ASSERT_TRUE(response.ParseFromString(answer.Encode().value()));
  EXPECT_TRUE(response.usbtransfermessage().has_errorcode());
  // The response that was not flagged must read as absent, or the host would take this answer for
  // one to an add command.
  EXPECT_FALSE(response.has_adddeviceresponse());
}

}  // namespace
}  // namespace zarn::usb
