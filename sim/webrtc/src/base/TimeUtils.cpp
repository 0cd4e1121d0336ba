/*
 * Supplies millisecond time from the steady clock, or from a replacement set through
 * sim::SetClock; the other time functions are built on TimeMillis and so follow the swap.
 */
#include "rtc/TimeUtils.h"

#include <atomic>
#include <chrono>

#include "rtc/ThreadSim.h"

namespace rtc {
namespace {
std::atomic<sim::ClockFn> g_clock{nullptr};
}  // namespace

int64_t TimeMillis() {
  if (sim::ClockFn clock = g_clock.load(std::memory_order_acquire)) return clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps the low 32 bits, so it wraps after about 49.7 days.
uint32_t Time() { return static_cast<uint32_t>(TimeMillis()); }

int64_t TimeNanos() { return TimeMillis() * 1000000; }

int64_t TimeAfter(int64_t ms) { return TimeMillis() + ms; }

int64_t TimeUntil(int64_t later) { return later - TimeMillis(); }

void sim::SetClock(ClockFn millis) { g_clock.store(millis, std::memory_order_release); }

}  // namespace rtc
