#pragma once

#include <string>
#include <vector>

#include "win32/Display.h"
#include "zarn/base/Logger.h"
#include "zarn/display/screens/ScreenConfig.h"

namespace zarn {

// One monitor as enumerated.
struct MonitorInfo {
  std::string id;  // the screen id (see ScreenConfig)
  win32::MONITORINFOEXW monitorInfo{};
  win32::DEVMODEW currentMode{};  // all zero when the current mode could not be read
  win32::HMONITOR monitor = nullptr;
  bool isVirtual = false;
};

// The monitors of the machine and the screens capture offers. Any thread; every call asks the
// system anew.
namespace DisplayTools {

// One entry per monitor in EnumDisplayMonitors order: physical monitors count "0", "1", ...;
// a monitor of the virtual monitor driver is "vd." and its driver index. When the enumeration
// fails, logs on `log` and answers what was collected.
std::vector<MonitorInfo> EnumerateMonitors(const LogComponentPtr& log);
// The first monitor whose id is the screen's id; null when none.
win32::HMONITOR FindMonitorHandle(const LogComponentPtr& log, const ScreenConfig& screen);
// The current monitors as screens, in enumeration order; rectangles relative to the top-left
// corner of the virtual screen.
std::vector<ScreenConfig> GetScreenConfigs();
// Whether the monitor belongs to the virtual monitor driver.
bool IsVirtualDisplayMonitor(win32::HMONITOR monitor);
// The component capture passes to EnumerateMonitors ("screen.win").
LogComponentPtr GetScreenLogger();

}  // namespace DisplayTools

}  // namespace zarn
