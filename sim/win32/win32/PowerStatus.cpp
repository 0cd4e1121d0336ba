/*
 * Reports the machine's power source and battery from a machine-wide fact and lets a test script
 * it. SetPowerStatus writes six keys under powerStatus and GetSystemPowerStatus reads the same
 * six, so the names on both sides must stay in step.
 */
#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/PowerStatusSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Machine.h"

namespace win32 {

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  detail::ApiCall call("GetSystemPowerStatus");
  // Failures return before the status is written, so the caller's structure keeps its earlier
  // contents.
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!status) return call.FailBool(ERROR_INVALID_PARAMETER);
  // This is the answer while no fact is set; a fact with a missing key keeps the value given here
  // for that field.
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
