#include <mutex>
#include <sstream>

#include "win32/Errors.h"
#include "win32/PowerSim.h"
#include "win32/internal/Call.h"

namespace win32 {
namespace {

constexpr EXECUTION_STATE kKnownFlags =
    ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

thread_local EXECUTION_STATE tContinuous = ES_CONTINUOUS;

std::mutex gMutex;
std::vector<sim::ExecutionStateCall> gCalls;

[[maybe_unused]] const bool gRegistered = [] {
  detail::OnReset([] {
    std::lock_guard lock(gMutex);
    gCalls.clear();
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
  if (flags & ~kKnownFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(EXECUTION_STATE{0});
  }
  {
    std::lock_guard lock(gMutex);
    gCalls.push_back({flags, std::this_thread::get_id()});
  }
  const EXECUTION_STATE previous = tContinuous;
  if (flags & ES_CONTINUOUS) tContinuous = flags;
  return call.Return(previous);
}

namespace sim {

std::vector<ExecutionStateCall> ExecutionStates() {
  std::lock_guard lock(gMutex);
  return gCalls;
}

}  // namespace sim
}  // namespace win32
