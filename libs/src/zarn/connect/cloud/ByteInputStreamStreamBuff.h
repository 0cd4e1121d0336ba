#pragma once

#include <asio/streambuf.hpp>

#include "zarn/base/ByteStream.h"

namespace zarn {

// The readable bytes of a socket's receive buffer as a ByteInputStream, for the frame reader.
// A view, not a copy: asio::streambuf keeps its readable bytes in one contiguous block, so
// Skip consumes them from the buffer itself and nothing is copied per read.
class ByteInputStreamStreamBuff : public ByteInputStream {
 public:
  explicit ByteInputStreamStreamBuff(asio::streambuf& buffer) : buffer_(buffer) {}

  const uint8_t* Data() override;
  uint64_t Available() override { return buffer_.size(); }
  // Consumes at most what the buffer holds.
  void Skip(uint64_t count) override;

 private:
  asio::streambuf& buffer_;
};

}  // namespace zarn
