/*
 * Turns USB redirection messages into text for the log by appending piece after piece to one
 * string. The functions for viewer messages name a single member and add its transfer without the
 * data, while those for driver messages write out the members they know with the data. Both rely
 * on describeUsbTransferMessage for transfers, and a device's definition is passed on to
 * describeDescriptorSet. The pieces are joined without separators, so each has to bring its own
 * line feeds.
 */
#include "zarn/usb/UsbMessageDump.h"

#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "zarn/usb/DescriptorDump.h"

namespace zarn::usb {

namespace {

// Presence decides, not the value, so a 0 that was set prints as "0". Callers read the value even
// when it is absent, which is fine because the protobuf getter then returns the default.
template <typename Value>
std::string OrPlaceholder(bool present, Value value) {
  return present ? std::to_string(value) : "??";
}

// Takes an int so that any number can be passed; those without a case fall to "UNK".
std::string_view TransferTypeName(int type) {
  switch (type) {
    case proto::control:
      return "CTL";
    case proto::bulk:
      return "BLK";
    case proto::interrupt:
      return "INT";
    case proto::isochronous:
      return "ISO";
    default:
      return "UNK";
  }
}

// "unknown" (5) prints as "UNK" like any value without a name of its own.
std::string_view PacketName(int packet) {
  switch (packet) {
    case proto::setup:
      return "SET";
    case proto::data:
      return "DAT";
    case proto::ack:
      return "ACK";
    case proto::nak:
      return "NAK";
    case proto::stall:
      return "STL";
    default:
      return "UNK";
  }
}

// Rows of 16 bytes: "%04X" offset, a space, the bytes as "%02X" with one space after the eighth
// byte of the row; a full row ends with a line feed.
void DataRows(std::string& out, const std::string& data) {
  // The inserter refers to the string and not to a position in it, so formatting through it and
  // appending with += can be mixed freely.
  auto it = std::back_inserter(out);
  for (size_t i = 0; i < data.size(); ++i) {
    // For 20 bytes: "0000 " before byte 0, a line feed after byte 15, "0010 " before byte 16, and
    // no line feed after the last byte.
    const size_t inRow = i % 16;
    if (inRow == 0) fmt::format_to(it, "{:04X} ", i);
    // The cast gives a number from 0 to 255 whether or not char is signed.
    fmt::format_to(it, "{:02X}", static_cast<uint8_t>(data[i]));
    // Also added when the eighth byte is the last one, so eight bytes of data end in a space.
    if (inRow == 7) out += ' ';
    if (inRow == 15) out += '\n';
  }
}

// A null transfer means that the named member is not a transfer, and the head is returned as it
// is.
std::string WithTransfer(std::string head, const proto::UsbTransferMessage* transfer) {
  if (transfer != nullptr) {
    head += '\n';
    head += describeUsbTransferMessage(*transfer, false);
  }
  return head;
}

}  // namespace

std::string describeClientToServerMessage(const proto::ClientToServerMessage& message) {
  std::string_view name;
  // Stays null unless the branch taken is a transfer. The order of the branches matters: a message
  // with both an added device and an IN transfer is named after the device, and its transfer is
  // not shown.
  const proto::UsbTransferMessage* transfer = nullptr;
  if (message.has_adddevicemessage()) {
    name = "AddDeviceMessage";
  } else if (message.has_removedevicemessage()) {
    name = "RemoveDeviceMessage";
  } else if (message.has_usbintransfermessage()) {
    name = "UsbInTransferMessage";
    transfer = &message.usbintransfermessage();
  } else if (message.has_usbtransfercompletemessage()) {
    name = "UsbTransferCompleteMessage";
    transfer = &message.usbtransfercompletemessage();
  }
  // If none of the members above is present, the name is empty and the text reads "[] ".
  return WithTransfer(fmt::format("Client->Server Message [{}] ", name), transfer);
}

std::string describeServerToClientMessage(const proto::ServerToClientMessage& message) {
  std::string_view name;
  const proto::UsbTransferMessage* transfer = nullptr;
  // Answers come before the transfer, so a message holding both shows the answer's name and no
  // transfer lines.
  if (message.has_adddeviceresponse()) {
    name = "AddDeviceResponse";
  } else if (message.has_removedeviceresponse()) {
    name = "RemoveDeviceResponse";
  } else if (message.has_usbtransfermessage()) {
    name = "UsbTransferMessage";
    transfer = &message.usbtransfermessage();
  }
  return WithTransfer(fmt::format("Server->Client Message [{}] ", name), transfer);
}

std::string describeKernelToUserMessage(const proto::KernelToUserMessage& message) {
  std::string out =
      fmt::format("KernelToUserMessage Id: {}\n", OrPlaceholder(message.has_id(), message.id()));
  if (message.has_usbtransfermessage()) {
    out += "TransferMessage\n";
    out += describeUsbTransferMessage(message.usbtransfermessage(), true);
  }
  return out;
}

std::string describeUserToKernelMessage(const proto::UserToKernelMessage& message) {
  std::string out = "Sending UserToKernelMessage\n";
  // Separate tests and not a chain, so several members of one message are all written, in this
  // order whatever order they were set in.
  if (message.has_usbintransfermessage()) {
    out += "InTransferMessage\n";
    out += describeUsbTransferMessage(message.usbintransfermessage(), true);
  }
  if (message.has_usbtransferresponsemessage()) {
    out += "TransferResponseMessage\n";
    out += describeUsbTransferMessage(message.usbtransferresponsemessage(), true);
  }
  if (message.has_adddevicemessage()) {
    out += "AddDeviceMessage\n";
    const proto::AddDeviceMessage& add = message.adddevicemessage();
    // An add message can be present without its device, which gets a line of its own.
    if (add.has_device()) {
      out += "SharedUsbDevice\n";
      out += describeSharedUsbDevice(add.device());
    } else {
      out += "No Shared Device\n";
    }
  }
  if (message.has_removedevicemessage()) {
    out += "RemoveDeviceMessage\n";
    out += describeRemoveDeviceMessage(message.removedevicemessage());
  }
  return out;
}

std::string describeUsbTransferMessage(const proto::UsbTransferMessage& transfer, bool withData) {
  std::string out = transfer.has_deviceid() ? fmt::format("DEV {}", transfer.deviceid()) : "??";
  out += ' ';
  if (transfer.has_direction()) out += transfer.direction() ? "S->C" : "S<-C";
  out += ' ';
  out += transfer.has_requestid() ? fmt::format("REQ {}", transfer.requestid()) : "??";
  out += " \n";

  auto it = std::back_inserter(out);
  if (transfer.has_transfertype()) {
    fmt::format_to(it, "Type {} ", TransferTypeName(transfer.transfertype()));
  }
  if (transfer.has_packet()) fmt::format_to(it, "Packet {} ", PacketName(transfer.packet()));
  if (transfer.has_complete()) out += transfer.complete() ? "Complete " : "Incomplete ";
  // Written even if type, packet and completion are all absent, which leaves an empty line and
  // keeps the data size on the third.
  out += '\n';

  // Present but empty data counts as data and prints as "Data Size 0 ".
  if (transfer.has_data()) {
    fmt::format_to(it, "Data Size {} ", transfer.data().size());
    if (withData) {
      out += '\n';
      DataRows(out, transfer.data());
    }
  } else {
    out += "No data";
  }
  // Ends the size line or a partly filled last row. A full last row has already ended itself in
  // DataRows, so 16 bytes are followed by an empty line.
  out += '\n';

  if (transfer.has_errorcode()) fmt::format_to(it, "Error Code {} ", transfer.errorcode());
  return out;
}

std::string describeSharedUsbDevice(const proto::SharedUsbDevice& device) {
  std::string out =
      fmt::format("Id: {} Bus: {} Addr: {}\n", OrPlaceholder(device.has_id(), device.id()),
                  OrPlaceholder(device.has_bus(), device.bus()),
                  OrPlaceholder(device.has_address(), device.address()));
  // Without a name the next piece continues the "Name: " line.
  out += "Name: ";
  // A name that is present but empty still ends the line; the test is for presence, not for
  // content.
  if (device.has_name()) out += device.name() + "\n";
  if (device.has_description()) out += "Description: " + device.description() + "\n";
  if (device.has_guid()) out += "Guid " + device.guid() + "\n";
  // The definition comes last because its text runs over many lines.
  if (device.has_definition()) {
    out += "DeviceDefinition\n";
    out += describeDescriptorSet(device.definition());
  }
  return out;
}

std::string describeRemoveDeviceMessage(const proto::RemoveDeviceMessage& message) {
  return message.has_deviceid()
             ? fmt::format("RemoveDeviceMessage DeviceId: {} \n", message.deviceid())
             : "RemoveDeviceMessage No DeviceId \n";
}

}  // namespace zarn::usb
