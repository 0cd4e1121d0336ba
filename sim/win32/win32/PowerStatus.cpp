#include <nlohmann/json.hpp>

#include "win32/Errors.h"
#include "win32/PowerStatusSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Store.h"

namespace win32 {
namespace {

detail::StoreFile& MachineFile() {
  static auto* file = new detail::StoreFile("machine.json");
  return *file;
}

}  // namespace

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  detail::ApiCall call("GetSystemPowerStatus");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (!status) return call.FailBool(ERROR_INVALID_PARAMETER);
  SYSTEM_POWER_STATUS s{AC_LINE_ONLINE, 128, 255, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  const auto content = MachineFile().Read();
  const auto facts = content && !content->empty() ? nlohmann::json::parse(*content, nullptr, false)
                                                  : nlohmann::json();
  if (facts.is_object() && facts.contains("powerStatus") && facts["powerStatus"].is_object()) {
    const auto& j = facts["powerStatus"];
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
  MachineFile().Update([&](std::string& content) {
    auto facts =
        content.empty() ? nlohmann::json::object() : nlohmann::json::parse(content, nullptr, false);
    if (!facts.is_object()) facts = nlohmann::json::object();
    facts["powerStatus"] = {{"acLine", s.ACLineStatus},
                            {"batteryFlag", s.BatteryFlag},
                            {"batteryPercent", s.BatteryLifePercent},
                            {"systemStatus", s.SystemStatusFlag},
                            {"batteryLifeTime", s.BatteryLifeTime},
                            {"batteryFullLifeTime", s.BatteryFullLifeTime}};
    content = facts.dump(2);
    return true;
  });
}

}  // namespace sim
}  // namespace win32
