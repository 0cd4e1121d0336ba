#pragma once

// Control side of the power status: machine-wide (machine.json under the root).

#include "win32/PowerStatus.h"
#include "win32/SimCore.h"

namespace win32::sim {

// Until set: a desktop on mains power without a battery.
void SetPowerStatus(const SYSTEM_POWER_STATUS& status);

}  // namespace win32::sim
