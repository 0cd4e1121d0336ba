#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace cloud::sim {

// The signalling framing: each message is its byte length as a varint32, then its encoding.
// Kept apart from the host's framing so that a fault there is not mirrored here.
class FrameCodec {
 public:
  // Frames above this are refused by the reader (a presence is at most 2 MiB; signalling frames
  // carry it plus a little).
  static constexpr size_t kMaxBody = 4 * 1024 * 1024;

  enum class Status { Complete, NeedMore, Malformed };
  struct Read {
    Status status = Status::NeedMore;
    size_t consumed = 0;    // prefix and body, when Complete
    std::string_view body;  // when Complete
  };

  static std::string Varint32(uint32_t value);
  // The first frame of `buffer`. Malformed: a prefix of more than five bytes, one that does not
  // fit 32 bits, or a length above `maxBody`.
  static Read Next(std::string_view buffer, size_t maxBody = kMaxBody);
  static std::string Frame(std::string_view body);
  static std::string Frame(const google::protobuf::MessageLite& message);
  // A length-prefixed payload inside a field (the presence), parsed into `message`.
  static bool ParseDelimited(std::string_view bytes, google::protobuf::MessageLite& message);

  // Malformed frames for fault tests.
  static std::string UnparsableBody();  // a frame whose body parses as no message
  static std::string UnparsableThen(const google::protobuf::MessageLite& good);
  static std::string ZeroLength();
  // A prefix announcing `declared` bytes followed by fewer; the sender then stalls.
  static std::string ShortBody(uint32_t declared);
  static std::string PrefixAllOnes();  // 0xFFFFFFFF as a varint
  static std::string SixByteVarint();  // a prefix that never ends within five bytes
  static std::string TwoFrames(const google::protobuf::MessageLite& first,
                               const google::protobuf::MessageLite& second);
  // The message's encoding followed by an unknown field (number 1000, varint 1).
  static std::string WithUnknownField(const google::protobuf::MessageLite& message);

  // Presence frames (ConnectServerMesg.presence, online) of client `clientId` whose
  // length-prefixed description is broken in one way; the frame itself parses.
  // A server property with its key and without its required value:
  static std::string PresenceMissingRequired(const std::string& clientId);
  // Two Wake-on-LAN addresses of 5 bytes instead of 6:
  static std::string PresenceShortMacs(const std::string& clientId);
};

}  // namespace cloud::sim
