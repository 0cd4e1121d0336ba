#include "zarn/base/DelimitedMessage.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace zarn {

namespace {

constexpr size_t kMaxPrefixBytes = 5;
// Frames up to this size are built on the stack.
constexpr size_t kStackFrameBytes = 1024;

// Decodes the varint32 prefix at `data`; false when it is incomplete or longer than 5 bytes.
// Bits past the 32nd are dropped, as protobuf does.
bool ReadPrefix(const uint8_t* data, uint64_t available, uint32_t& length, size_t& prefix_size) {
  uint32_t value = 0;
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(available, kMaxPrefixBytes));
  for (size_t i = 0; i < limit; ++i) {
    value |= static_cast<uint32_t>(data[i] & 0x7f) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      length = value;
      prefix_size = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadDelimitedMessage(Logger::LogComponent& log, ByteInputStream& stream,
                          google::protobuf::MessageLite& message) {
  for (;;) {
    const uint64_t before = stream.Available();
    if (before == 0) return false;
    const uint64_t available = std::min<uint64_t>(before, INT_MAX);
    const uint8_t* data = stream.Data();

    uint32_t length;
    size_t prefix_size;
    if (data[0] < 0x80) {
      length = data[0];
      prefix_size = 1;
    } else if (!ReadPrefix(data, available, length, prefix_size)) {
      return false;
    }
    if (available - prefix_size < length) return false;

    const bool parsed = message.ParseFromArray(data + prefix_size, static_cast<int>(length));
    stream.Skip(prefix_size + length);
    if (parsed) return true;
    log.Log(Logger::Error, "Unable to parse message from stream - skipping");
    // Read on only when the stream really moved past the broken frame: a stream whose Skip
    // consumes nothing would otherwise show the same frame for ever.
    if (stream.Available() >= before) return false;
  }
}

bool WriteDelimitedMessage(ByteOutputStream& stream, const google::protobuf::MessageLite& message) {
  using google::protobuf::io::CodedOutputStream;
  const size_t size = message.ByteSizeLong();
  if (size > INT_MAX) return false;
  const size_t total = CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size;

  uint8_t stack_block[kStackFrameBytes];
  std::unique_ptr<uint8_t[]> heap_block;
  uint8_t* block = stack_block;
  if (total > sizeof(stack_block)) {
    heap_block.reset(new (std::nothrow) uint8_t[total]);
    if (!heap_block) return false;
    block = heap_block.get();
  }
  uint8_t* body = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), block);
  message.SerializeWithCachedSizesToArray(body);
  return stream.Write(block, total);
}

std::string DelimitedMessageBytes(const google::protobuf::MessageLite& message) {
  using google::protobuf::io::CodedOutputStream;
  const size_t size = message.ByteSizeLong();
  std::string bytes(CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size, '\0');
  auto* block = reinterpret_cast<uint8_t*>(bytes.data());
  uint8_t* body = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), block);
  message.SerializeWithCachedSizesToArray(body);
  return bytes;
}

}  // namespace zarn
