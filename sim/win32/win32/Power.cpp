/*
 * Keeps each thread's continuous execution state and a process-wide recording of accepted
 * requests, and reports the machine's power status. SetThreadExecutionState checks the flags, adds
 * the call to the recording under its mutex and then updates the thread's own state, which needs
 * no lock. The power status starts from defaults that the machine-wide powerStatus fact overrides
 * field by field, and sim::SetPowerStatus writes that fact with the same keys.
 */
#include <deque>
#include <mutex>
#include <sstream>

#include "win32/Errors.h"
#include "win32/PowerSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Machine.h"

namespace win32 {
namespace {

constexpr EXECUTION_STATE kKnownFlags =
    ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

// Starts as ES_CONTINUOUS alone, so the first call on a thread returns that and not 0, which
// stands for failure.
thread_local EXECUTION_STATE tContinuous = ES_CONTINUOUS;

// A desktop proxy's capture thread asks at every frame, so only the newest calls are kept.
constexpr size_t kKeptCalls = 4096;

struct Recorded {
  std::mutex mutex;
  std::deque<sim::ExecutionStateCall> calls;
};

// Never destroyed: a process's threads may still call while it exits.
Recorded& Recording() {
  static auto* recorded = new Recorded;
  return *recorded;
}

// Exists for its initialiser, which registers the reset handler; the value itself is not read.
[[maybe_unused]] const bool gRegistered = [] {
  detail::OnReset([] {
    Recorded& r = Recording();
    std::lock_guard lock(r.mutex);
    r.calls.clear();
    tContinuous = ES_CONTINUOUS;  // the resetting thread's own state
  });
  return true;
}();

}  // namespace

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags) {
  std::ostringstream args;
  args << "0x" << std::hex << flags;
  detail::ApiCall call("SetThreadExecutionState", {}, args.str());
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(EXECUTION_STATE{0});
  }
  // Rejected flags return before the recording, so a failed call neither shows up in
  // ExecutionStates nor changes the thread's state.
  if (flags & ~kKnownFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(EXECUTION_STATE{0});
  }
  {
    Recorded& r = Recording();
    std::lock_guard lock(r.mutex);
    // The oldest call goes before the new one comes in: the 4097th call drops the first.
    if (r.calls.size() == kKeptCalls) r.calls.pop_front();
    r.calls.push_back({flags, std::this_thread::get_id()});
  }
  const EXECUTION_STATE previous = tContinuous;
  // A call without ES_CONTINUOUS leaves the state alone. After 0x80000002, a call with 0x1 returns
  // 0x80000002, and so does the call after it.
  if (flags & ES_CONTINUOUS) tContinuous = flags;
  return call.Return(previous);
}

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  detail::ApiCall call("GetSystemPowerStatus");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!status) return call.FailBool(ERROR_INVALID_PARAMETER);
  // A field keeps its value from here when the fact lacks its key, so a partial fact is enough.
  SYSTEM_POWER_STATUS s{AC_LINE_ONLINE, 128, 255, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  if (const auto j = detail::MachineFact("powerStatus"); j.is_object()) {
    s.ACLineStatus = j.value("acLine", s.ACLineStatus);
    s.BatteryFlag = j.value("batteryFlag", s.BatteryFlag);
    s.BatteryLifePercent = j.value("batteryPercent", s.BatteryLifePercent);
    s.SystemStatusFlag = j.value("systemStatus", s.SystemStatusFlag);
    s.BatteryLifeTime = j.value("batteryLifeTime", s.BatteryLifeTime);
    s.BatteryFullLifeTime = j.value("batteryFullLifeTime", s.BatteryFullLifeTime);
  }
  *status = s;
  return call.Return(TRUE);
}

namespace sim {

std::vector<ExecutionStateCall> ExecutionStates() {
  Recorded& r = Recording();
  std::lock_guard lock(r.mutex);
  return {r.calls.begin(), r.calls.end()};
}

void SetPowerStatus(const SYSTEM_POWER_STATUS& s) {
  detail::SetMachineFact("powerStatus", {{"acLine", s.ACLineStatus},
                                         {"batteryFlag", s.BatteryFlag},
                                         {"batteryPercent", s.BatteryLifePercent},
                                         {"systemStatus", s.SystemStatusFlag},
                                         {"batteryLifeTime", s.BatteryLifeTime},
                                         {"batteryFullLifeTime", s.BatteryFullLifeTime}});
}

}  // namespace sim
}  // namespace win32
