/*
 * Serves reads and writes from one fixed buffer: read_position_ marks what was consumed, written_
 * counts the unread bytes after it, and their sum never exceeds size_.
 */
#include "zarn/base/StaticMemoryStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zarn {

StaticMemoryStream::StaticMemoryStream(uint8_t* data, uint64_t size, bool owns, bool writable)
    : data_(data), size_(size), owns_data_(owns), writable_(writable) {}

StaticMemoryStream::StaticMemoryStream(void* data, uint64_t size)
    : StaticMemoryStream(static_cast<uint8_t*>(data), size, false, true) {}

// The const is cast away only to share the constructor; with writable_ false, Write returns before
// touching the bytes.
StaticMemoryStream::StaticMemoryStream(const void* data, uint64_t size)
    : StaticMemoryStream(static_cast<uint8_t*>(const_cast<void*>(data)), size, false, false) {}

std::unique_ptr<StaticMemoryStream> StaticMemoryStream::CreateOwned(uint64_t size) {
  // malloc(0) may return null; an empty stream still gets a valid pointer.
  auto* data = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!data) return nullptr;
  return std::unique_ptr<StaticMemoryStream>(new StaticMemoryStream(data, size, true, true));
}

StaticMemoryStream::~StaticMemoryStream() {
  if (owns_data_) std::free(data_);
}

void StaticMemoryStream::Skip(uint64_t count) {
  // Compares with what is left instead of adding first, so a huge count cannot overflow and stops
  // at the end.
  read_position_ = count < size_ - read_position_ ? read_position_ + count : size_;
  // With 6 bytes written, Skip(4) leaves 2; Skip(8) leaves 0, and the next write lands at position
  // 8.
  written_ = count < written_ ? std::min(written_ - count, Available()) : 0;
}

bool StaticMemoryStream::Write(const void* bytes, uint64_t count) {
  if (!writable_ || Available() - written_ < count) return false;
  if (count == 0) return true;
  std::memcpy(data_ + read_position_ + written_, bytes, count);
  written_ += count;
  return true;
}

}  // namespace zarn
