/*
 * Keeps the newest records in storage allocated once, with room for at least one so that the
 * modulo never divides by zero.
 */
#include "zarn/trace/perfetto/TraceBuffer.h"

#include <algorithm>

namespace zarn {

TraceRingBuffer::TraceRingBuffer(size_t sizeBytes)
    : records_(std::max<size_t>(1, sizeBytes / sizeof(TraceRecord))) {}

void TraceRingBuffer::Append(const TraceRecord& record) {
  records_[written_ % records_.size()] = record;
  ++written_;
}

std::vector<TraceRecord> TraceRingBuffer::Snapshot() const {
  const size_t capacity = records_.size();
  if (written_ <= capacity) {
    return {records_.begin(), records_.begin() + static_cast<ptrdiff_t>(written_)};
  }
  // The next slot to overwrite holds the oldest record: with capacity 3 and 7 written, 7 % 3 = 1,
  // so slots 1, 2, 0 are returned.
  const auto oldest = records_.begin() + static_cast<ptrdiff_t>(written_ % capacity);
  std::vector<TraceRecord> result(oldest, records_.end());
  result.insert(result.end(), records_.begin(), oldest);
  return result;
}

}  // namespace zarn
