#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zarn/base/ByteStream.h"

namespace zarn {

// The output buffer a filter appends to: a malloc-family heap block owned by the caller's
// record. Growing reallocates to exactly what is asked for, never ahead of need; the filter
// advances `size` itself once it has written.
struct FilterBuffer {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  uint64_t size = 0;

  FilterBuffer() = default;
  ~FilterBuffer();
  FilterBuffer(FilterBuffer&& other) noexcept;
  FilterBuffer& operator=(FilterBuffer&& other) noexcept;
  FilterBuffer(const FilterBuffer&) = delete;
  FilterBuffer& operator=(const FilterBuffer&) = delete;

  // Room for `count` more bytes behind `size`: the first free byte, or null when size + count
  // overflows or the block cannot be reallocated. Leaves `size` alone.
  uint8_t* Grow(uint64_t count);
  // Marks `count` bytes behind `size` as written, never past the capacity.
  void Advance(uint64_t count) { size = count < capacity - size ? size + count : capacity; }
};

// A byte-stream filter: turns the bytes a writer hands over into transport bytes, or transport
// bytes back into bytes to parse.
class FilteringStream {
 public:
  virtual ~FilteringStream() = default;
  // Reads from `input` and appends the filtered bytes to `output`; false on failure.
  virtual bool Process(ByteInputStream& input, FilterBuffer& output) = 0;
};

// The size field of a filter frame is at most this long (leading zero bytes included).
constexpr size_t kFrameSizeFieldMax = 5;

// Writes `value` as a minimal base-128 varint (1 to 5 bytes) with one Write; the stream's result.
bool WriteVarint32(uint32_t value, ByteOutputStream& stream);

// The size field of a filter frame at `data`: zero or more 0x00 bytes, then a varint, ending
// within the first 5 bytes. On success stores the value and the bytes used.
bool ParseFrameSize(const uint8_t* data, uint64_t available, uint32_t& value, size_t& used);

// The size field at the start of `input`; on success the field's bytes are skipped.
std::optional<uint32_t> ReadFrameSize(ByteInputStream& input);

}  // namespace zarn
