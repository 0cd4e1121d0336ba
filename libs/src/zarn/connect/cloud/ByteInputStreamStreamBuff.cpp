/*
 * Works on the streambuf's own memory, so a pointer from Data() may not outlast the next write
 * into the buffer.
 */
#include "zarn/connect/cloud/ByteInputStreamStreamBuff.h"

#include <algorithm>

namespace zarn {

const uint8_t* ByteInputStreamStreamBuff::Data() {
  return static_cast<const uint8_t*>(buffer_.data().data());
}

void ByteInputStreamStreamBuff::Skip(uint64_t count) {
  buffer_.consume(static_cast<size_t>(std::min<uint64_t>(count, buffer_.size())));
}

}  // namespace zarn
