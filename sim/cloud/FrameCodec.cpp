/*
 * Builds and reads length-prefixed protobuf frames, both good ones and ones broken on purpose.
 * Writing goes from a message to its encoding to a varint32 prefix plus those bytes; reading is
 * one stateless step that judges the first frame in a buffer and tells the caller how far to
 * advance. The broken frames reuse the same prefix writer, so each departs from a good frame only
 * where its builder means it to.
 */
#include "cloud/FrameCodec.h"

#include <google/protobuf/message_lite.h>

#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace cloud::sim {

// Emits seven bits per byte, lowest group first, with the top bit set on all but the last. For 300
// the low group 0x2c becomes 0xac and the remaining 2 ends it: ac 02.
std::string FrameCodec::Varint32(uint32_t value) {
  std::string out;
  while (value >= 0x80) {
    out += char((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += char(value);
  return out;
}

// The returned body is a view into `buffer`, so the caller must keep those bytes alive and
// unchanged while using it.
FrameCodec::Read FrameCodec::Next(std::string_view buffer, size_t maxBody) {
  uint64_t length = 0;
  size_t i = 0;
  for (;; ++i) {
    // Tested before the buffer's end, so five continuation bytes are Malformed at once instead of
    // waiting for a sixth.
    if (i >= 5) return {Status::Malformed, 0, {}};
    if (i >= buffer.size()) return {};
    const uint8_t byte = uint8_t(buffer[i]);
    // The fifth byte is shifted by 28 and can reach bit 34, so the sum needs 64 bits for the range
    // check below to see the excess.
    length |= uint64_t(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  const size_t prefix = i + 1;
  if (length > 0xffffffffu || length > maxBody) return {Status::Malformed, 0, {}};
  // Cannot wrap: the loop ended on a byte inside the buffer, so `prefix` is at most its size.
  if (buffer.size() - prefix < length) return {};
  return {Status::Complete, prefix + size_t(length), buffer.substr(prefix, size_t(length))};
}

std::string FrameCodec::Frame(std::string_view body) {
  return Varint32(uint32_t(body.size())) + std::string(body);
}

std::string FrameCodec::Frame(const google::protobuf::MessageLite& message) {
  return Frame(message.SerializeAsString());
}

bool FrameCodec::ParseDelimited(std::string_view bytes, google::protobuf::MessageLite& message) {
  const Read read = Next(bytes);
  // The frame must fill `bytes` exactly; one trailing byte makes this false.
  return read.status == Status::Complete && read.consumed == bytes.size() &&
         message.ParseFromArray(read.body.data(), int(read.body.size()));
}

// Field 1, wire type 2, announcing 127 bytes of which none follow.
std::string FrameCodec::UnparsableBody() { return Frame(std::string_view("\x0a\x7f", 2)); }

std::string FrameCodec::UnparsableThen(const google::protobuf::MessageLite& good) {
  return UnparsableBody() + Frame(good);
}

std::string FrameCodec::ZeroLength() { return std::string(1, '\0'); }

std::string FrameCodec::ShortBody(uint32_t declared) {
  // For 40 this is the byte 0x28 and 20 zeros, which Next reports as NeedMore.
  return Varint32(declared) + std::string(declared / 2, '\0');
}

std::string FrameCodec::PrefixAllOnes() { return Varint32(0xffffffffu); }

std::string FrameCodec::SixByteVarint() { return std::string("\x80\x80\x80\x80\x80\x00", 6); }

std::string FrameCodec::TwoFrames(const google::protobuf::MessageLite& first,
                                  const google::protobuf::MessageLite& second) {
  return Frame(first) + Frame(second);
}

std::string FrameCodec::WithUnknownField(const google::protobuf::MessageLite& message) {
  // Tag of field 1000, wire type 0: (1000 << 3) = 8000 as a varint, then the value 1.
  return Frame(message.SerializeAsString() + Varint32(1000u << 3) + "\x01");
}

namespace {

// `description` is serialised without the required-field check, so that it can stay incomplete.
std::string PresenceFrame(const std::string& clientId,
                          const zarn::connect::ConnectZarnMesg& description) {
  zarn::connect::ConnectServerMesg message;
  auto* presence = message.mutable_presence();
  presence->set_client_id(clientId);
  presence->set_online(true);
  // The description gets its own length prefix inside the field, so two frames are nested and only
  // the inner one carries the fault.
  presence->set_presence(FrameCodec::Frame(description.SerializePartialAsString()));
  return FrameCodec::Frame(message);
}

}  // namespace

std::string FrameCodec::PresenceMissingRequired(const std::string& clientId) {
  zarn::connect::ConnectZarnMesg description;
  auto* server = description.mutable_server_list()->add_servers();
  server->set_protocol_name("rtc");
  server->add_properties()->set_key("name");
  return PresenceFrame(clientId, description);
}

std::string FrameCodec::PresenceShortMacs(const std::string& clientId) {
  zarn::connect::ConnectZarnMesg description;
  auto* list = description.mutable_server_list();
  list->add_servers()->set_protocol_name("rtc");
  // The length is passed because the literal contains zero bytes, at which a plain C string would
  // end.
  list->add_mac_addresses(std::string("\x02\x00\x00\x00\x01", 5));
  list->add_mac_addresses(std::string("\x02\x00\x00\x00\x02", 5));
  return PresenceFrame(clientId, description);
}

}  // namespace cloud::sim
