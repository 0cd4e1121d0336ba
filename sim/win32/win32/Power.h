#pragma once

// Power requests of the calling thread, and the machine's power source and battery.

#include "win32/Types.h"

namespace win32 {

using EXECUTION_STATE = DWORD;
constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040;
constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;

// Without ES_CONTINUOUS the flags reset the idle timers once; with it they stay in force for
// the thread until the next continuous call. Returns the thread's previous continuous state
// (ES_CONTINUOUS alone at first); other flag bits fail with 0 and ERROR_INVALID_PARAMETER.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

struct SYSTEM_POWER_STATUS {
  BYTE ACLineStatus;  // 0 offline, 1 online, 255 unknown
  BYTE BatteryFlag;   // 128: no system battery
  BYTE BatteryLifePercent;
  BYTE SystemStatusFlag;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
};
using LPSYSTEM_POWER_STATUS = SYSTEM_POWER_STATUS*;

constexpr BYTE AC_LINE_OFFLINE = 0;
constexpr BYTE AC_LINE_ONLINE = 1;
constexpr BYTE AC_LINE_UNKNOWN = 255;

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);

}  // namespace win32
