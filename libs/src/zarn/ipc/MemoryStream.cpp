#include "zarn/ipc/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zarn {

void MemoryStream::Skip(uint64_t count) {
  start_ += static_cast<size_t>(std::min<uint64_t>(count, Available()));
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  } else if (start_ >= bytes_.size() / 2) {
    Compact();
  }
}

bool MemoryStream::Write(const void* bytes, uint64_t count) {
  if (count == 0) return true;
  if (count > bytes_.max_size() - bytes_.size()) return false;
  const auto* first = static_cast<const uint8_t*>(bytes);
  try {
    bytes_.insert(bytes_.end(), first, first + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void MemoryStream::Compact() {
  if (start_ == 0) return;
  std::memmove(bytes_.data(), bytes_.data() + start_, bytes_.size() - start_);
  bytes_.resize(bytes_.size() - start_);
  start_ = 0;
}

}  // namespace zarn
