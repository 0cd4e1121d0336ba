#pragma once

// The emulation driver's form of zarn.usb.proto on the host: a message decoded with nanopb into
// the fixed structures of zarn.usb.options, as the driver decodes it, and encoded back. For tests
// and fuzz targets that link zarn_usb_nanopb; header only.

#include <pb_decode.h>
#include <pb_encode.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "zarn/usb/zarn.usb.nanopb.h"

namespace zarn::usb::testing {

// The data of the generic descriptors, which the driver reads through a decode callback: one
// slot per descriptor of the definition, as the driver attaches its callback to each of them.
class GenericDescriptorSlots {
 public:
  static constexpr size_t kSlots = sizeof(zarn_usb_proto_DeviceDefinition::genericDescriptors) /
                                   sizeof(zarn_usb_proto_GenericDescriptor);

  void AttachDecoders(zarn_usb_proto_DeviceDefinition& definition) {
    for (size_t i = 0; i < kSlots; ++i) {
      definition.genericDescriptors[i].data.funcs.decode = &Decode;
      definition.genericDescriptors[i].data.arg = &data_[i];
    }
  }
  void AttachEncoders(zarn_usb_proto_DeviceDefinition& definition) {
    for (size_t i = 0; i < kSlots; ++i) {
      definition.genericDescriptors[i].data.funcs.encode = &Encode;
      definition.genericDescriptors[i].data.arg = &data_[i];
    }
  }
  const std::optional<std::string>& Data(size_t slot) const { return data_.at(slot); }

 private:
  static bool Decode(pb_istream_t* stream, const pb_field_t*, void** arg) {
    std::string bytes(stream->bytes_left, '\0');
    if (!pb_read(stream, reinterpret_cast<pb_byte_t*>(bytes.data()), bytes.size())) return false;
    *static_cast<std::optional<std::string>*>(*arg) = std::move(bytes);
    return true;
  }
  static bool Encode(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto& data = *static_cast<const std::optional<std::string>*>(*arg);
    if (!data) return true;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(data->data()), data->size());
  }

  std::array<std::optional<std::string>, kSlots> data_;
};

// A message of type `Nano` (described by `fields`) as the driver holds it. `Definition` finds the
// device definition inside it, for messages that carry one (nullptr: none).
template <typename Nano>
class NanopbMessage {
 public:
  using Definition = zarn_usb_proto_DeviceDefinition* (*)(Nano&);

  NanopbMessage(const pb_msgdesc_t* fields, Definition definition = nullptr)
      : fields_(fields), definition_(definition), message_(std::make_unique<Nano>()) {}

  // Decodes as the driver does; false where the driver's decoder fails (malformed, or beyond a
  // bound of the options file).
  bool Decode(const std::string& bytes) {
    *message_ = Nano{};
    if (definition_ != nullptr) slots_.AttachDecoders(*definition_(*message_));
    pb_istream_t stream =
        pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
    return pb_decode(&stream, fields_, message_.get());
  }

  // The decoded message encoded again by nanopb; empty when the encoder fails.
  std::optional<std::string> Encode() {
    if (definition_ != nullptr) slots_.AttachEncoders(*definition_(*message_));
    size_t size = 0;
    if (!pb_get_encoded_size(&size, fields_, message_.get())) return std::nullopt;
    std::string bytes(size, '\0');
    pb_ostream_t stream =
        pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(bytes.data()), bytes.size());
    if (!pb_encode(&stream, fields_, message_.get())) return std::nullopt;
    return bytes;
  }

  Nano& Get() { return *message_; }
  const GenericDescriptorSlots& Generics() const { return slots_; }

 private:
  const pb_msgdesc_t* fields_;
  Definition definition_;
  std::unique_ptr<Nano> message_;  // the structures run to tens of kilobytes
  GenericDescriptorSlots slots_;
};

// The definition inside the add of a UserToKernelMessage, the driver's input.
inline zarn_usb_proto_DeviceDefinition* AddedDefinition(zarn_usb_proto_UserToKernelMessage& m) {
  return &m.addDeviceMessage.device.definition;
}

}  // namespace zarn::usb::testing
