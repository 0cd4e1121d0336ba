#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {

enum class TracePhase : uint8_t { Begin, End, Instant };

// One recorded trace event, fixed-size so that the ring's byte budget bounds its memory.
struct TraceRecord {
  int64_t timestampNs = 0;     // monotonic clock
  const char* name = nullptr;  // null for an end
  uint64_t track = 0;          // 0: the thread's own track
  uint64_t flowId = 0;         // valid when hasFlow
  int32_t threadId = 0;
  TraceCategory category = TraceCategory::ScreenCapture;
  TracePhase phase = TracePhase::Instant;
  bool hasFlow = false;
};

// A ring of records within a byte budget: once full, each new record replaces the oldest.
// Not synchronised; its owner locks.
class TraceRingBuffer {
 public:
  explicit TraceRingBuffer(size_t sizeBytes);

  void Append(const TraceRecord& record);
  // The records held, oldest first.
  std::vector<TraceRecord> Snapshot() const;
  size_t Capacity() const { return records_.size(); }

 private:
  std::vector<TraceRecord> records_;
  uint64_t written_ = 0;
};

}  // namespace zarn
