#pragma once

#include <cstdint>

namespace zarn {

// A point or span of time: whole seconds and the microseconds beyond them. Every value the
// runners produce is normalised (microseconds below one million); comparisons and sums work on
// the unsigned total of microseconds.
struct TimeVal {
  int64_t seconds = 0;
  uint32_t microseconds = 0;

  constexpr TimeVal() = default;
  constexpr TimeVal(int64_t s, uint32_t us) : seconds(s), microseconds(us) {}

  static constexpr TimeVal FromMicroseconds(uint64_t total) {
    return TimeVal(static_cast<int64_t>(total / 1000000u), static_cast<uint32_t>(total % 1000000u));
  }
  static constexpr TimeVal FromMilliseconds(uint64_t ms) { return FromMicroseconds(ms * 1000u); }
  static constexpr TimeVal FromSeconds(uint64_t s) { return FromMicroseconds(s * 1000000u); }

  constexpr uint64_t TotalMicroseconds() const {
    return static_cast<uint64_t>(seconds) * 1000000u + microseconds;
  }
  // What an operating-system timer in milliseconds gets: a sub-millisecond remainder is dropped.
  constexpr uint64_t ToMilliseconds() const {
    return static_cast<uint64_t>(seconds) * 1000u + microseconds / 1000u;
  }
  constexpr bool IsZero() const { return seconds == 0 && microseconds == 0; }

  // The monotonic clock every delay and due time is measured on. Its epoch is arbitrary.
  static TimeVal Now();
  // The same clock read cheaply: at most one scheduler tick (a few milliseconds) behind Now().
  // For stamping frequent events (each input, each ping) that are later compared with limits of
  // seconds; a precise read costs several times more on virtual machines.
  static TimeVal CoarseNow();
  // Calendar time since 1970-01-01 UTC; never used for scheduling.
  static TimeVal WallClockNow();

  // The delay from `now` until `due`: zero when due has passed, never negative.
  static constexpr TimeVal Until(const TimeVal& due, const TimeVal& now) {
    return due > now ? FromMicroseconds(due.TotalMicroseconds() - now.TotalMicroseconds())
                     : TimeVal();
  }

  friend constexpr TimeVal operator+(const TimeVal& a, const TimeVal& b) {
    return FromMicroseconds(a.TotalMicroseconds() + b.TotalMicroseconds());
  }
  friend constexpr bool operator==(const TimeVal& a, const TimeVal& b) {
    return a.TotalMicroseconds() == b.TotalMicroseconds();
  }
  friend constexpr bool operator<(const TimeVal& a, const TimeVal& b) {
    return a.TotalMicroseconds() < b.TotalMicroseconds();
  }
  friend constexpr bool operator>(const TimeVal& a, const TimeVal& b) { return b < a; }
  friend constexpr bool operator<=(const TimeVal& a, const TimeVal& b) { return !(b < a); }
  friend constexpr bool operator>=(const TimeVal& a, const TimeVal& b) { return !(a < b); }
};

// Test seam (see testing/ManualClock.h): while a manual time is set, TimeVal::Now returns it
// instead of reading the clock. It is a process-wide value, not an object, so a thread that reads
// the clock while a test ends can never touch freed memory.
void SetManualTimeForTesting(uint64_t microseconds);
void AdvanceManualTimeForTesting(uint64_t microseconds);
void ClearManualTimeForTesting();

}  // namespace zarn
