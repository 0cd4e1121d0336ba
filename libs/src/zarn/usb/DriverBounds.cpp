/*
 * Compares the sizes and entry counts of a message with the driver's table. The overload for a
 * whole message asks the overloads for its members, and an added device goes on to
 * DefinitionWithinBounds. The first bound exceeded ends the check.
 */
#include "zarn/usb/DriverBounds.h"

namespace zarn::usb {

namespace {

template <typename Repeated>
bool EachDataWithin(const Repeated& entries, size_t limit) {
  // A size equal to the limit passes: 512 bytes of configuration are accepted, 513 are not. An
  // empty list passes.
  for (const auto& entry : entries) {
    if (entry.data().size() > limit) return false;
  }
  return true;
}

bool DefinitionWithinBounds(const proto::DeviceDefinition& definition) {
  // Protobuf counts are int, so they are cast before the comparison with size_t.
  return definition.devicedescriptor().data().size() <= DriverLimit("DeviceDescriptor.data") &&
         static_cast<size_t>(definition.configdescriptors_size()) <=
             DriverLimit("DeviceDefinition.configDescriptors") &&
         static_cast<size_t>(definition.stringdescriptors_size()) <=
             DriverLimit("DeviceDefinition.stringDescriptors") &&
         static_cast<size_t>(definition.genericdescriptors_size()) <=
             DriverLimit("DeviceDefinition.genericDescriptors") &&
         EachDataWithin(definition.configdescriptors(), DriverLimit("ConfigDescriptor.data")) &&
         EachDataWithin(definition.stringdescriptors(), DriverLimit("StringDescriptor.data")) &&
         EachDataWithin(definition.genericdescriptors(), DriverLimit("GenericDescriptor.data"));
}

}  // namespace

bool WithinDriverBounds(const proto::UsbTransferMessage& transfer) {
  return transfer.data().size() <= DriverLimit("UsbTransferMessage.data");
}

bool WithinDriverBounds(const proto::AddDeviceMessage& add) {
  return DefinitionWithinBounds(add.device().definition());
}

bool WithinDriverBounds(const proto::UserToKernelMessage& message) {
  // For an absent member the getter returns an empty default message, which passes, so no presence
  // test is needed.
  return WithinDriverBounds(message.adddevicemessage()) &&
         WithinDriverBounds(message.usbtransferresponsemessage()) &&
         WithinDriverBounds(message.usbintransfermessage());
}

}  // namespace zarn::usb
