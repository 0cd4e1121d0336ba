#include "zarn/base/GrowableMemoryStream.h"

#include <cstdlib>
#include <cstring>

namespace zarn {

GrowableMemoryStream::~GrowableMemoryStream() { std::free(data_); }

bool GrowableMemoryStream::Write(const void* bytes, uint64_t count) {
  if (count == 0) return true;
  if (count > capacity_ - length_) {
    if (count > maximum_ || length_ > maximum_ - count) return false;
    const uint64_t total = length_ + count;
    // On failure the old buffer and its bytes stay as they were.
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, total));
    if (!grown) return false;
    data_ = grown;
    capacity_ = total;
  }
  std::memcpy(data_ + length_, bytes, count);
  length_ += count;
  return true;
}

}  // namespace zarn
