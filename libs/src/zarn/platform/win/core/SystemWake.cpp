/*
 * Holds off sleep by repeating SetThreadExecutionState from a poller on the given runner.
 * SetKeepAwake only starts or stops that poller, while the flags it sends are fixed at
 * construction.
 */
#include "zarn/platform/win/core/SystemWake.h"

#include "win32/Power.h"

namespace zarn {

std::unique_ptr<SystemWake> SystemWake::Create(const LogComponentPtr& parent,
                                               ThreadRunner* runner) {
  return std::make_unique<SystemWakeWin>(parent, runner, false);
}

SystemWakeWin::SystemWakeWin(const LogComponentPtr&, ThreadRunner* runner, bool keepDisplay) {
  const win32::EXECUTION_STATE flags = keepDisplay
                                           ? win32::ES_SYSTEM_REQUIRED | win32::ES_DISPLAY_REQUIRED
                                           : win32::ES_SYSTEM_REQUIRED;
  // `flags` is captured by value because the poller calls this long after the constructor
  // returned.
  poller_.Configure(runner, kRenewInterval, [flags] { win32::SetThreadExecutionState(flags); });
}

SystemWakeWin::~SystemWakeWin() { poller_.Stop(); }

void SystemWakeWin::SetKeepAwake(bool enable) {
  if (enable) {
    // The first request goes out 15 s after the start, not at once.
    poller_.StartWithInitialDelay(kRenewInterval);
  } else {
    poller_.Stop();
  }
}

void SystemWakeWin::WakeDisplay() { win32::SetThreadExecutionState(win32::ES_DISPLAY_REQUIRED); }

}  // namespace zarn
