#pragma once

// Control side of the power requests and of the power status. The power status is
// machine-wide (machine.json under the root).

#include <thread>
#include <vector>

#include "win32/Power.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct ExecutionStateCall {
  EXECUTION_STATE flags = 0;
  std::thread::id thread = {};
  friend bool operator==(const ExecutionStateCall&, const ExecutionStateCall&) = default;
};
// The accepted SetThreadExecutionState calls of the process, oldest first: the newest 4096.
std::vector<ExecutionStateCall> ExecutionStates();

// Until set: a desktop on mains power without a battery.
void SetPowerStatus(const SYSTEM_POWER_STATUS& status);

}  // namespace win32::sim
