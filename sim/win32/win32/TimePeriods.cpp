/*
 * Counts the timer periods requested and not yet ended, without touching the real timer. A begin
 * raises its period's count, an end lowers it, and TimerPeriods lists what is open; a reset
 * forgets them all.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include "win32/Time.h"
#include "win32/TimeSim.h"
#include "win32/internal/Call.h"

namespace win32 {
namespace {

struct PeriodState {
  std::mutex mutex;
  // Period to number of open begins; an entry's count is at least 1 between calls.
  std::map<UINT, int> open;  // guarded by mutex
};
PeriodState& Periods() {
  static auto* state = [] {
    auto* s = new PeriodState;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->open.clear();
    });
    return s;
  }();
  return *state;
}

}  // namespace

MMRESULT timeBeginPeriod(UINT period) {
  detail::ApiCall call("timeBeginPeriod", {}, std::to_string(period));
  // The fault's code is itself the result, and nothing is counted.
  if (auto code = call.Fault()) return call.Return(static_cast<MMRESULT>(*code));
  if (period < 1 || period > 1000000) return call.Return(TIMERR_NOCANDO);
  auto& s = Periods();
  std::lock_guard lock(s.mutex);
  ++s.open[period];
  return call.Return(TIMERR_NOERROR);
}

MMRESULT timeEndPeriod(UINT period) {
  detail::ApiCall call("timeEndPeriod", {}, std::to_string(period));
  if (auto code = call.Fault()) return call.Return(static_cast<MMRESULT>(*code));
  auto& s = Periods();
  std::lock_guard lock(s.mutex);
  const auto it = s.open.find(period);
  if (it == s.open.end()) return call.Return(TIMERR_NOCANDO);
  // Dropping the entry at zero makes one end too many find nothing and answer TIMERR_NOCANDO.
  if (--it->second == 0) s.open.erase(it);
  return call.Return(TIMERR_NOERROR);
}

namespace sim {

std::vector<UINT> TimerPeriods() {
  auto& s = Periods();
  std::lock_guard lock(s.mutex);
  std::vector<UINT> out;
  // Counts of 2 for period 1 and 1 for period 5 give {1, 1, 5}; the map's order makes it
  // ascending.
  for (const auto& [period, count] : s.open) out.insert(out.end(), count, period);
  return out;
}

}  // namespace sim
}  // namespace win32
