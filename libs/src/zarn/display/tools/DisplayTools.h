#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/Display.h"
#include "zarn/base/Logger.h"
#include "zarn/display/screens/ScreenConfig.h"
#include "zarn/platform/win/core/OSVersion.h"

namespace zarn {

// One monitor as enumerated.
struct MonitorInfo {
  std::string id;  // the screen id (see ScreenConfig)
  win32::MONITORINFOEXW monitorInfo{};
  win32::DEVMODEW currentMode{};  // all zero when the current mode could not be read
  win32::HMONITOR monitor = nullptr;
  bool isVirtual = false;
};

// The monitors of the machine and the screens capture offers, and the changes the virtual
// display manager makes to them. Any thread; every call asks the system anew. A device name is a
// GDI display device name such as "\\.\DISPLAY1".
namespace DisplayTools {

// One entry per monitor in EnumDisplayMonitors order: physical monitors count "0", "1", ...;
// a monitor of the virtual monitor driver is "vd." and its virtual display number (its driver
// index unless an earlier monitor holds that). When the enumeration fails, logs on `log` and
// answers what was collected.
std::vector<MonitorInfo> EnumerateMonitors(const LogComponentPtr& log);
// The first monitor whose id is `id` byte for byte; null when none. Enumerates afresh.
win32::HMONITOR FindMonitorById(const LogComponentPtr& log, const std::string& id);
// The monitor of the screen's id (FindMonitorById).
win32::HMONITOR FindMonitorHandle(const LogComponentPtr& log, const ScreenConfig& screen);
// The current monitors as screens, in enumeration order; rectangles relative to the top-left
// corner of the virtual screen, so never negative.
std::vector<ScreenConfig> GetScreenConfigs();
// Whether the monitor belongs to the virtual monitor driver.
bool IsVirtualDisplayMonitor(win32::HMONITOR monitor);
// The driver index of the virtual monitor shown on the display device: from "&UID{n}#" of the
// first active monitor of the driver whose number parses; none for n of 256 or less.
std::optional<uint32_t> GetVirtualMonitorIndex(const std::u16string& deviceName);
// Makes the display the primary one: one CDS_SET_PRIMARY change before build 26100 of Windows
// 10 and later, SetPrimaryMonitorWithPositions from it on.
bool SetPrimaryMonitor(const std::u16string& deviceName);
bool SetPrimaryMonitor(const std::u16string& deviceName, const OSVersionInfo& version);
// Moves every attached display so that the target lands at (0, 0) as the primary, keeping the
// arrangement, staged and then applied at once.
bool SetPrimaryMonitorWithPositions(const std::u16string& deviceName);
// Detaches the display from the desktop at once.
bool DisconnectDisplay(const std::u16string& deviceName);
// "disptools": the display tools' own component.
LogComponentPtr GetLogger();
// The component capture passes to EnumerateMonitors ("screen.win").
LogComponentPtr GetScreenLogger();

}  // namespace DisplayTools

}  // namespace zarn
