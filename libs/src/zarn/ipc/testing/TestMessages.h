#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "frame_test.pb.h"

namespace zarn::test {

// The message of the large-frame streams: number n and `size` bytes that follow from n.
inline FrameTestMessage LargeMessage(int number, size_t size) {
  FrameTestMessage message;
  message.set_number(number);
  std::string payload(size, '\0');
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 7 + number) & 0xff);
  message.set_payload(std::move(payload));
  return message;
}

// The messages of the two-process exchange: message n carries n and a payload whose size comes
// from a seeded random sequence and whose bytes follow from n, so both ends can check every
// message without sharing anything but the seed.
class ExchangeSequence {
 public:
  explicit ExchangeSequence(uint32_t seed) : random_(seed) {}

  FrameTestMessage Next() {
    FrameTestMessage message;
    message.set_number(next_);
    message.set_payload(Payload(next_, NextSize()));
    ++next_;
    return message;
  }

  // Bytes that differ from message to message: a window into a fixed pattern.
  static std::string Payload(int number, size_t size) {
    static const std::string pattern = [] {
      std::string bytes(kMaxSize + 256, '\0');
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
      return bytes;
    }();
    return pattern.substr(static_cast<size_t>(number) % 256, size);
  }

 private:
  static constexpr size_t kMaxSize = 64 * 1024;

  // Mostly up to 1 KiB, every hundredth message up to 64 KiB.
  size_t NextSize() {
    const uint32_t draw = random_();
    return next_ % 100 == 99 ? draw % (kMaxSize + 1) : draw % 1025;
  }

  std::mt19937 random_;
  int next_ = 0;
};

}  // namespace zarn::test
