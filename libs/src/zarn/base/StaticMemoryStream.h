#pragma once

#include <cstdint>
#include <memory>

#include "zarn/base/ByteStream.h"

namespace zarn {

// Input and output stream over a fixed buffer. Writes land after the read position and what
// was written before; a write that does not fit fails. The input side sees every byte from the
// read position to the end of the buffer.
class StaticMemoryStream : public ByteOutputStream, public ByteInputStream {
 public:
  // A window over a caller's buffer, not owned.
  StaticMemoryStream(void* data, uint64_t size);
  // A read-only window over a caller's bytes (a received text or snapshot): writes fail.
  StaticMemoryStream(const void* data, uint64_t size);
  // A stream owning a new buffer of `size` bytes; null when it cannot be allocated.
  static std::unique_ptr<StaticMemoryStream> CreateOwned(uint64_t size);
  ~StaticMemoryStream() override;
  StaticMemoryStream(const StaticMemoryStream&) = delete;
  StaticMemoryStream& operator=(const StaticMemoryStream&) = delete;

  const uint8_t* Data() override { return data_ + read_position_; }
  uint64_t Available() override { return size_ - read_position_; }
  void Skip(uint64_t count) override;
  bool Write(const void* bytes, uint64_t count) override;

  // How many bytes consumers have taken.
  uint64_t ReadPosition() const { return read_position_; }
  // Bytes written after the read position and not yet consumed.
  uint64_t Written() const { return written_; }

 private:
  StaticMemoryStream(uint8_t* data, uint64_t size, bool owns, bool writable);

  uint64_t written_ = 0;
  uint64_t read_position_ = 0;
  uint8_t* data_;
  uint64_t size_;
  bool owns_data_;
  bool writable_;
};

}  // namespace zarn
