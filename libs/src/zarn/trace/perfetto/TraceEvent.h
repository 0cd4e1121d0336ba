#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace zarn {

// The track-event categories of the process, in registration order.
enum class TraceCategory : uint8_t { ScreenCapture, FramePacing, Encode, Decode, Compositor, Dx };
inline constexpr std::array<const char*, 6> kTraceCategoryNames = {
    "screen_capture", "frame_pacing", "encode", "decode", "compositor", "dx"};

namespace trace_internal {
// Bit (1 << category) is set while a running session records that category.
extern std::atomic<uint32_t> enabledCategories;
}  // namespace trace_internal

// Trace points: each tests its category first and records nothing while it is off. They may be
// called from any thread. Event names are kept by pointer until the trace is written, so they
// must be string literals (or otherwise live as long as the process).

inline bool IsTraceCategoryEnabled(TraceCategory category) {
  return (trace_internal::enabledCategories.load(std::memory_order_relaxed) &
          (1u << static_cast<unsigned>(category))) != 0;
}

// An instant event on the calling thread's track.
void TraceInstant(TraceCategory category, const char* name);

// Begins a slice on the calling thread's track (track null) or on the track keyed by `track`,
// usually the address of the object whose work the slice measures.
void TraceBegin(TraceCategory category, const char* name, const void* track = nullptr);
// The same, linked into the flow `flowId`: slices that carry one flow id are drawn as one chain.
// The id is scoped to this process.
void TraceBeginWithFlow(TraceCategory category, const char* name, const void* track,
                        uint64_t flowId);
// Ends the innermost open slice of that track.
void TraceEnd(TraceCategory category, const void* track = nullptr);

// A slice on the calling thread's track for the scope's lifetime.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(TraceCategory category, const char* name)
      : category_(category), begun_(IsTraceCategoryEnabled(category)) {
    if (begun_) TraceBegin(category, name);
  }
  ~ScopedTraceEvent() {
    if (begun_) TraceEnd(category_);
  }
  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;

 private:
  TraceCategory category_;
  bool begun_;
};

}  // namespace zarn
