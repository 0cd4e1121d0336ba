/*
 * Gives filters a growable heap block to append to and handles the size field in front of their
 * frames. A filter calls Grow, writes behind the current size and then advances it. WriteVarint32
 * produces the shortest field, while ParseFrameSize also takes leading zero bytes, and
 * ReadFrameSize applies it to a stream.
 */
#include "zarn/ipc/FilteringStream.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zarn {

FilterBuffer::~FilterBuffer() { std::free(data); }

FilterBuffer::FilterBuffer(FilterBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      size(std::exchange(other.size, 0)) {}

FilterBuffer& FilterBuffer::operator=(FilterBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data);
    data = std::exchange(other.data, nullptr);
    capacity = std::exchange(other.capacity, 0);
    size = std::exchange(other.size, 0);
  }
  return *this;
}

uint8_t* FilterBuffer::Grow(uint64_t count) {
  if (count > UINT64_MAX - size) return nullptr;
  const uint64_t needed = size + count;
  if (capacity < needed) {
    if (needed > SIZE_MAX) return nullptr;
    // A failed realloc leaves the old block in place, so `data` is replaced only on success.
    auto* block = static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(needed)));
    if (!block) return nullptr;
    data = block;
    capacity = needed;
  }
  return data ? data + size : nullptr;
}

bool WriteVarint32(uint32_t value, ByteOutputStream& stream) {
  uint8_t bytes[kFrameSizeFieldMax];
  const uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(value, bytes);
  return stream.Write(bytes, static_cast<uint64_t>(end - bytes));
}

bool ParseFrameSize(const uint8_t* data, uint64_t available, uint32_t& value, size_t& used) {
  const size_t window = static_cast<size_t>(std::min<uint64_t>(available, kFrameSizeFieldMax));
  size_t i = 0;
  while (i < window && data[i] == 0) ++i;
  uint32_t result = 0;
  // The bytes 00 AC 02 give 0x2C + (2 << 7) = 300 with 3 bytes used. Zero bytes alone, or a field
  // that is cut short, give false.
  for (unsigned shift = 0; i < window; ++i, shift += 7) {
    // Bits past the 32nd of a fifth byte are dropped.
    result |= static_cast<uint32_t>(data[i] & 0x7f) << shift;
    if ((data[i] & 0x80) == 0) {
      value = result;
      used = i + 1;
      return true;
    }
  }
  return false;
}

std::optional<uint32_t> ReadFrameSize(ByteInputStream& input) {
  uint32_t value;
  size_t used;
  if (!ParseFrameSize(input.Data(), input.Available(), value, used)) return std::nullopt;
  input.Skip(used);
  return value;
}

}  // namespace zarn
