#pragma once

#include <cstdint>
#include <vector>

#include "zarn/base/ByteStream.h"

namespace zarn {

// A growable byte buffer with two faces: writes append at the end, and the input side sees every
// unread byte, oldest first. Skip drops bytes from the front. Parsed bytes are dropped lazily
// (when they make up half the vector, or all of it) so that skipping frame by frame through a
// large chunk costs no more than one move of the rest.
class MemoryStream : public ByteInputStream, public ByteOutputStream {
 public:
  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  const uint8_t* Data() override { return bytes_.data() + start_; }
  uint64_t Available() override { return bytes_.size() - start_; }
  // Removes min(count, Available()) bytes from the front.
  void Skip(uint64_t count) override;
  // Appends the bytes; there is no size limit. False, with nothing appended, only when memory
  // runs out.
  bool Write(const void* bytes, uint64_t count) override;

 private:
  void Compact();

  std::vector<uint8_t> bytes_;
  size_t start_ = 0;  // bytes at the front already skipped
};

}  // namespace zarn
