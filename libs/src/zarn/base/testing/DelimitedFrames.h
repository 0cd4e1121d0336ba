#pragma once

// Messages framed as they go on a pipe or a control stream (a varint32 length, then the body),
// written and read here independently of the product's own framing code.

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

inline std::string Delimited(const google::protobuf::MessageLite& message) {
  const std::string body = message.SerializeAsString();
  std::string out;
  auto length = static_cast<uint32_t>(body.size());
  while (length >= 0x80) {
    out.push_back(static_cast<char>((length & 0x7f) | 0x80));
    length >>= 7;
  }
  out.push_back(static_cast<char>(length));
  return out + body;
}

// The messages of a byte string of frames; stops at the first incomplete or unreadable one.
template <typename Message>
std::vector<Message> Undelimit(const std::string& bytes) {
  std::vector<Message> messages;
  size_t at = 0;
  while (at < bytes.size()) {
    uint32_t length = 0;
    int shift = 0;
    while (at < bytes.size()) {
      const auto byte = static_cast<uint8_t>(bytes[at++]);
      length |= static_cast<uint32_t>(byte & 0x7f) << shift;
      shift += 7;
      if (!(byte & 0x80)) break;
    }
    if (at + length > bytes.size()) break;
    Message message;
    if (!message.ParseFromString(bytes.substr(at, length))) break;
    messages.push_back(std::move(message));
    at += length;
  }
  return messages;
}

}  // namespace zarn::test
