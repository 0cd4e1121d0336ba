// USB redirection messages from a viewer and from the emulation driver, parsed by the host and
// printed by the dumps; and raw descriptors through the descriptor printers. The first byte picks
// the reader: 0 a viewer's ClientToServerMessage (forwarded to the driver when within its
// bounds), 1 a driver's KernelToUserMessage, 2 a driver's UserToKernelResponse, 3 the raw bytes
// of a configuration, device, string and generic descriptor, and a hex dump.
#include <string>

#include "FuzzSupport.h"
#include "zarn/usb/DescriptorDump.h"
#include "zarn/usb/DriverBounds.h"
#include "zarn/usb/HexDump.h"
#include "zarn/usb/UsbMessageDump.h"
#include "zarn/usb/testing/NanopbForm.h"

using namespace zarn;
using namespace zarn::usb;

namespace {

template <typename Message>
void DropUnknown(Message& message) {
  message.mutable_unknown_fields()->clear();
}

void DropUnknown(proto::UsbTransferMessage& transfer) {
  transfer.mutable_unknown_fields()->clear();
  if (transfer.has_setuppacket()) DropUnknown(*transfer.mutable_setuppacket());
}

// The driver decodes by field number and wire type only: kept unknown fields may reuse a known
// number with another wire type, which the driver refuses whatever the bounds.
void DropUnknown(proto::UserToKernelMessage& message) {
  DropUnknown<proto::UserToKernelMessage>(message);
  if (message.has_adddevicemessage()) {
    auto* add = message.mutable_adddevicemessage();
    DropUnknown<proto::AddDeviceMessage>(*add);
    if (add->has_device()) {
      DropUnknown<proto::SharedUsbDevice>(*add->mutable_device());
      if (add->device().has_definition()) {
        auto* definition = add->mutable_device()->mutable_definition();
        DropUnknown<proto::DeviceDefinition>(*definition);
        if (definition->has_devicedescriptor())
          DropUnknown(*definition->mutable_devicedescriptor());
        for (auto& d : *definition->mutable_configdescriptors()) DropUnknown(d);
        for (auto& d : *definition->mutable_stringdescriptors()) DropUnknown(d);
        for (auto& d : *definition->mutable_genericdescriptors()) DropUnknown(d);
      }
    }
  }
  if (message.has_removedevicemessage()) DropUnknown(*message.mutable_removedevicemessage());
  if (message.has_usbtransferresponsemessage()) {
    DropUnknown(*message.mutable_usbtransferresponsemessage());
  }
  if (message.has_usbintransfermessage()) DropUnknown(*message.mutable_usbintransfermessage());
}

void FromViewer(const std::string& bytes) {
  proto::ClientToServerMessage message;
  if (!message.ParseFromString(bytes)) return;
  const std::string text = describeClientToServerMessage(message);
  FUZZ_CHECK(text.starts_with("Client->Server Message ["));

  // Forwarded as the host forwards it: members copied by merge.
  proto::UserToKernelMessage command;
  if (message.has_adddevicemessage()) {
    command.mutable_adddevicemessage()->MergeFrom(message.adddevicemessage());
  }
  if (message.has_removedevicemessage()) {
    command.mutable_removedevicemessage()->MergeFrom(message.removedevicemessage());
  }
  if (message.has_usbtransfercompletemessage()) {
    command.mutable_usbtransferresponsemessage()->MergeFrom(message.usbtransfercompletemessage());
  }
  if (message.has_usbintransfermessage()) {
    command.mutable_usbintransfermessage()->MergeFrom(message.usbintransfermessage());
  }
  FUZZ_CHECK(describeUserToKernelMessage(command).starts_with("Sending UserToKernelMessage\n"));

  // What the check lets through, the driver's decoder takes.
  if (!WithinDriverBounds(command)) return;
  DropUnknown(command);
  testing::NanopbMessage<zarn_usb_proto_UserToKernelMessage> driver(
      zarn_usb_proto_UserToKernelMessage_fields, testing::AddedDefinition);
  FUZZ_CHECK(driver.Decode(command.SerializeAsString()));
}

void FromDriver(const std::string& bytes) {
  proto::KernelToUserMessage message;
  if (!message.ParseFromString(bytes)) return;
  FUZZ_CHECK(describeKernelToUserMessage(message).starts_with("KernelToUserMessage Id: "));
  proto::ServerToClientMessage toViewer;
  toViewer.set_id(message.id());
  if (message.has_usbtransfermessage()) {
    toViewer.mutable_usbtransfermessage()->MergeFrom(message.usbtransfermessage());
  }
  FUZZ_CHECK(describeServerToClientMessage(toViewer).starts_with("Server->Client Message ["));
}

void DriverAnswer(const std::string& bytes) {
  proto::UserToKernelResponse response;
  if (!response.ParseFromString(bytes)) return;
  proto::ServerToClientMessage toViewer;
  if (response.has_adddeviceresponse()) {
    toViewer.mutable_adddeviceresponse()->MergeFrom(response.adddeviceresponse());
  }
  if (response.has_removedeviceresponse()) {
    toViewer.mutable_removedeviceresponse()->MergeFrom(response.removedeviceresponse());
  }
  FUZZ_CHECK(describeServerToClientMessage(toViewer).ends_with("] "));
}

// Each printer gets a string holding exactly the bytes, so that a read past them is caught.
void RawDescriptors(const std::string& bytes) {
  proto::DeviceDefinition definition;
  definition.mutable_devicedescriptor()->set_data(bytes);
  definition.add_configdescriptors()->set_data(bytes);
  definition.add_stringdescriptors()->set_data(bytes);
  definition.add_genericdescriptors()->set_data(bytes);
  FUZZ_CHECK(describeDescriptorSet(definition).starts_with("DeviceDescriptor\n"));
  const std::string dump =
      hexDump(HexDumpLayout{}, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Every row: 48 hex characters, a space and one character a byte; a line feed between rows.
  const size_t rows = (bytes.size() + 15) / 16;
  FUZZ_CHECK(dump.size() == (rows == 0 ? 0 : rows * 49 + bytes.size() + rows - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FromViewer(bytes);
      break;
    case 1:
      FromDriver(bytes);
      break;
    case 2:
      DriverAnswer(bytes);
      break;
    default:
      RawDescriptors(bytes);
  }
  return 0;
}
