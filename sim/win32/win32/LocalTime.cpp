/*
 * Fills a SYSTEMTIME with the host's local time, or with a fixed time while a test has set one.
 */
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

#include "win32/TimeSim.h"
#include "win32/internal/Call.h"

namespace win32 {
namespace {

struct LocalClock {
  std::mutex mutex;
  std::optional<SYSTEMTIME> fixed;
};
// The clock is never freed, so the pointer held by the reset callback stays valid.
LocalClock& Clock() {
  static auto* clock = [] {
    auto* c = new LocalClock;
    detail::OnReset([c] {
      std::lock_guard lock(c->mutex);
      c->fixed.reset();
    });
    return c;
  }();
  return *clock;
}

}  // namespace

void GetLocalTime(SYSTEMTIME* time) {
  if (!time) return;
  auto& c = Clock();
  {
    std::lock_guard lock(c.mutex);
    if (c.fixed) {
      *time = *c.fixed;
      return;
    }
  }
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below a second: 1234567 ms since the epoch gives 567.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  time->wSecond = static_cast<WORD>(local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(ms.count());
}

namespace sim {

void SetLocalTime(std::optional<SYSTEMTIME> time) {
  auto& c = Clock();
  std::lock_guard lock(c.mutex);
  c.fixed = time;
}

}  // namespace sim
}  // namespace win32
