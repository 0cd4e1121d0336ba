#pragma once

#include <cstdint>

#include "zarn/base/ByteStream.h"

namespace zarn {

// Collects bytes in a heap buffer that grows on write up to a maximum, then hands them over as
// a whole: the input side is the whole buffer (Data() its start, Available() its length) and
// Skip() does nothing. The buffer grows exactly to what is written, never ahead of need.
class GrowableMemoryStream : public ByteOutputStream, public ByteInputStream {
 public:
  static constexpr uint64_t kDefaultMaximum = 0x200000;  // 2 MiB

  explicit GrowableMemoryStream(uint64_t maximum = kDefaultMaximum) : maximum_(maximum) {}
  ~GrowableMemoryStream() override;
  GrowableMemoryStream(const GrowableMemoryStream&) = delete;
  GrowableMemoryStream& operator=(const GrowableMemoryStream&) = delete;

  const uint8_t* Data() override { return data_; }
  uint64_t Available() override { return capacity_; }
  void Skip(uint64_t) override {}
  // Fails, changing nothing, when the length would pass the maximum or the buffer cannot grow.
  bool Write(const void* bytes, uint64_t count) override;

  uint64_t Length() const { return length_; }

 private:
  uint64_t length_ = 0;
  uint64_t maximum_;
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
};

}  // namespace zarn
