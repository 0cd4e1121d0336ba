#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zarn/base/ByteStream.h"

namespace zarn {

// A growable byte buffer with two faces: writes append at the end, and the input side sees every
// unread byte, oldest first. Skip drops bytes from the front. Parsed bytes are dropped lazily
// (when they make up half the buffer, or all of it) so that skipping frame by frame through a
// large chunk costs no more than one move of the rest. The memory is kept from round to round,
// so a stream of large frames reuses the same pages.
class MemoryStream : public ByteInputStream, public ByteOutputStream {
 public:
  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  const uint8_t* Data() override { return bytes_.get() + start_; }
  uint64_t Available() override { return end_ - start_; }
  // Removes min(count, Available()) bytes from the front.
  void Skip(uint64_t count) override;
  // Appends the bytes; there is no size limit. False, with nothing appended, only when memory
  // runs out.
  bool Write(const void* bytes, uint64_t count) override;

  // Room for at least `count` bytes behind the unread ones, for a reader to fill directly; valid
  // until the stream next changes. Null when memory runs out.
  uint8_t* Reserve(size_t count);
  // Appends `count` bytes that were put into the room Reserve gave.
  void Commit(size_t count) { end_ += count; }
  // Keeps only the first `available` unread bytes.
  void Truncate(uint64_t available);

 private:
  void Compact();

  // Bytes [start_, end_) are unread; the rest up to capacity_ is room, left untouched (and so
  // not resident) until a reader fills it.
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace zarn
