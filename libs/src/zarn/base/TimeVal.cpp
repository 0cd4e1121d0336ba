/*
 * Reads the system clocks for TimeVal, or a manual time set by tests. The two process-wide atomics
 * replace Now and CoarseNow alike, while WallClockNow keeps reading the real clock.
 */
#include "zarn/base/TimeVal.h"

#include <atomic>
#include <ctime>

namespace zarn {
namespace {
std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_us{0};
}  // namespace

TimeVal TimeVal::Now() {
  if (g_manual.load(std::memory_order_acquire)) return FromMicroseconds(g_manual_us.load());
  // CLOCK_MONOTONIC already counts nanoseconds, so no frequency scaling is needed.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeVal(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec / 1000));
}

TimeVal TimeVal::CoarseNow() {
  if (g_manual.load(std::memory_order_acquire)) return FromMicroseconds(g_manual_us.load());
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return TimeVal(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec / 1000));
}

TimeVal TimeVal::WallClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeVal(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec / 1000));
}

void SetManualTimeForTesting(uint64_t microseconds) {
  // The value goes in before the flag is released, so a thread whose acquiring load sees the flag
  // also sees this time, not an older one.
  g_manual_us.store(microseconds);
  g_manual.store(true, std::memory_order_release);
}

void AdvanceManualTimeForTesting(uint64_t microseconds) { g_manual_us.fetch_add(microseconds); }

void ClearManualTimeForTesting() { g_manual.store(false, std::memory_order_release); }

}  // namespace zarn
