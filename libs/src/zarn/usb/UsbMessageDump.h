#pragma once

#include <string>

#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usb {

// Readable text of the USB redirection messages, for the log: what arrives from the viewer, what
// goes to it, what the driver hands up and what is sent to the driver. Building the text costs
// a walk of the message; callers build it only when the level they log it at is enabled. An
// absent scalar prints as "??". No state; any thread.

// "Client->Server Message [<first present of add, remove, IN transfer, transfer completion>] ",
// and for a transfer a line feed and the transfer without its data.
std::string describeClientToServerMessage(const proto::ClientToServerMessage& message);
// "Server->Client Message [<first present of add answer, remove answer, transfer>] ", and for a
// transfer a line feed and the transfer without its data.
std::string describeServerToClientMessage(const proto::ServerToClientMessage& message);
// The driver's message id and its transfer with the data.
std::string describeKernelToUserMessage(const proto::KernelToUserMessage& message);
// "Sending UserToKernelMessage\n", then each present member: transfers with their data, an added
// device with its descriptors, a removal.
std::string describeUserToKernelMessage(const proto::UserToKernelMessage& message);

// Four lines: device, direction and request; type, packet and completion; the data size (with
// `withData`, followed by the data in rows of 16 bytes behind a "%04X" offset); the error code
// (without a line feed).
std::string describeUsbTransferMessage(const proto::UsbTransferMessage& transfer, bool withData);
// Id, bus and address, name, description, GUID, then the descriptors of the definition.
std::string describeSharedUsbDevice(const proto::SharedUsbDevice& device);
std::string describeRemoveDeviceMessage(const proto::RemoveDeviceMessage& message);

}  // namespace zarn::usb
