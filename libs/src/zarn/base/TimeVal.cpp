#include "zarn/base/TimeVal.h"

#include <atomic>
#include <ctime>

namespace zarn {
namespace {
std::atomic<const TimeSource*> g_source{nullptr};
}  // namespace

TimeVal TimeVal::Now() {
  if (const TimeSource* source = g_source.load(std::memory_order_acquire)) return source->Now();
  // CLOCK_MONOTONIC already counts nanoseconds, so no frequency scaling is needed.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeVal(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec / 1000));
}

TimeVal TimeVal::WallClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeVal(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec / 1000));
}

void SetTimeSourceForTesting(const TimeSource* source) {
  g_source.store(source, std::memory_order_release);
}

}  // namespace zarn
