/*
 * Lists the Windows monitors, gives them textual ids, turns them into capture screens, and changes
 * which display is primary or attached. An enumeration runs in two stages: the AddMonitor callback
 * collects monitors and driver indices, then EnumerateMonitors numbers the virtual ones once the
 * whole list is known. Lookups and screen configs are built on that listing, so they share its ids
 * and order. Changing the primary takes one of two routes by Windows build, and the newer route
 * stages a position for each attached display before a single apply. Between calls nothing is kept
 * but the two loggers.
 */
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/display/tools/VirtualDisplayNumbers.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "win32/DisplayMetrics.h"
#include "win32/Errors.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

// The capacity bounds the scan because a fixed-size name field that is completely full need not
// end in a zero.
std::u16string Text(const win32::WCHAR* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return std::u16string(text, n);
}

// What one pass of EnumDisplayMonitors gathers. `monitors` and `indices` grow together, so the
// same position in both means the same monitor.
struct Enumeration {
  std::vector<MonitorInfo> monitors;
  std::vector<std::optional<uint32_t>> indices;  // per monitor; only virtual ones have any
  uint32_t physical = 0;
  // A handle went out of date between the listing and the look at it: the displays changed
  // meanwhile (another thread set a mode), so the listing is taken again.
  bool stale = false;
};

// If the listing is still stale on the last attempt, it is returned as it is, without the monitors
// that could not be read.
constexpr int kEnumerationAttempts = 3;

// Callback of EnumDisplayMonitors; `data` carries the Enumeration. It returns TRUE even for a
// monitor it leaves out, because FALSE would end the listing early.
win32::BOOL AddMonitor(win32::HMONITOR handle, win32::HDC, win32::RECT*, win32::LPARAM data) {
  auto& e = *reinterpret_cast<Enumeration*>(data);
  MonitorInfo info;
  info.monitor = handle;
  info.monitorInfo.cbSize = sizeof(win32::MONITORINFOEXW);
  // A monitor that cannot be read is left out and takes no number.
  if (!win32::GetMonitorInfoW(handle, &info.monitorInfo)) {
    // Once set, the flag stays set for this pass, whatever later monitors report.
    e.stale = e.stale || win32::GetLastError() == win32::ERROR_INVALID_MONITOR_HANDLE;
    return win32::TRUE;
  }
  const std::u16string device = Text(info.monitorInfo.szDevice, win32::CCHDEVICENAME);
  info.isVirtual = IsVirtualMonitorDisplayDevice(device);
  std::optional<uint32_t> index;
  if (info.isVirtual) {
    // The index can be empty even for a virtual monitor. Its id is left blank here, since the
    // number depends on the other virtual monitors.
    index = DisplayTools::GetVirtualMonitorIndex(device);
  } else {
    // Virtual monitors do not advance this counter: physical, virtual, physical gives "0", a "vd."
    // id, then "1".
    info.id = std::to_string(e.physical++);
  }
  win32::DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (win32::EnumDisplaySettingsW(device.c_str(), win32::ENUM_CURRENT_SETTINGS, &mode))
    info.currentMode = mode;
  e.monitors.push_back(std::move(info));
  // Pushed for physical monitors too, as an empty value, to keep both vectors the same length.
  e.indices.push_back(index);
  return win32::TRUE;
}

std::optional<win32::DEVMODEW> CurrentMode(const std::u16string& device) {
  win32::DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (!win32::EnumDisplaySettingsW(device.c_str(), win32::ENUM_CURRENT_SETTINGS, &mode))
    return std::nullopt;
  return mode;
}

}  // namespace

LogComponentPtr DisplayTools::GetLogger() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("disptools", {});
  return log;
}

LogComponentPtr DisplayTools::GetScreenLogger() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("screen.win", {});
  return log;
}

std::vector<MonitorInfo> DisplayTools::EnumerateMonitors(const LogComponentPtr& log) {
  Enumeration e;
  for (int attempt = 0; attempt < kEnumerationAttempts; ++attempt) {
    // Starting from an empty Enumeration drops the previous pass's monitors and sets the physical
    // count back to 0, so a retry neither duplicates entries nor skips numbers.
    e = Enumeration();
    const bool listed = win32::EnumDisplayMonitors(nullptr, nullptr, &AddMonitor,
                                                   reinterpret_cast<win32::LPARAM>(&e));
    if (!listed && log)
      log->Log(Logger::Error, "EnumDisplayMonitors failed: 0x{:x}", win32::GetLastError());
    // A failed listing is not retried; only a stale one is.
    if (!listed || !e.stale) break;
  }
  std::vector<std::optional<uint32_t>> virtualIndices;
  for (size_t i = 0; i < e.monitors.size(); ++i)
    if (e.monitors[i].isVirtual) virtualIndices.push_back(e.indices[i]);
  // Takes the virtual monitors' indices in listing order. Two monitors that both report index 3
  // become 3 and another number, such as 0.
  const std::vector<uint32_t> numbers = AssignVirtualDisplayNumbers(virtualIndices);
  // `next` advances only on virtual monitors, matching the order in which virtualIndices was
  // filled.
  size_t next = 0;
  for (auto& m : e.monitors)
    if (m.isVirtual) m.id = "vd." + std::to_string(numbers[next++]);
  // A member of a local is not moved implicitly on return, so std::move avoids copying the vector.
  return std::move(e.monitors);
}

// Handles go out of date when the displays change, so keep the id and look the handle up again
// when it is needed.
win32::HMONITOR DisplayTools::FindMonitorById(const LogComponentPtr& log, const std::string& id) {
  for (const auto& m : EnumerateMonitors(log))
    if (m.id == id) return m.monitor;
  return nullptr;
}

win32::HMONITOR DisplayTools::FindMonitorHandle(const LogComponentPtr& log,
                                                const ScreenConfig& screen) {
  return FindMonitorById(log, screen.id);
}

bool DisplayTools::IsVirtualDisplayMonitor(win32::HMONITOR monitor) {
  win32::MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  // A handle that cannot be read, including null, counts as not virtual.
  if (!win32::GetMonitorInfoW(monitor, &info)) return false;
  return IsVirtualMonitorDisplayDevice(Text(info.szDevice, win32::CCHDEVICENAME));
}

std::optional<uint32_t> DisplayTools::GetVirtualMonitorIndex(const std::u16string& deviceName) {
  // The loop has no bound of its own; it ends when EnumDisplayDevicesW fails past the last monitor
  // of the device.
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof(monitor);
    if (!win32::EnumDisplayDevicesW(deviceName.c_str(), i, &monitor,
                                    win32::EDD_GET_DEVICE_INTERFACE_NAME))
      return std::nullopt;
    if ((monitor.StateFlags & win32::DISPLAY_DEVICE_ACTIVE) == 0) continue;
    const std::u16string path = Text(monitor.DeviceID, std::size(monitor.DeviceID));
    // The classification has three outcomes. Comparing with an engaged true skips both "not
    // virtual" and "unknown".
    if (IsVirtualMonitorInterface(path) != std::optional<bool>(true)) continue;
    // A number that does not parse passes the device over; the first that does decides.
    if (const auto uid = ParseVirtualMonitorUid(path)) return VirtualMonitorIndexFromUid(*uid);
  }
}

std::vector<ScreenConfig> DisplayTools::GetScreenConfigs() {
  const auto monitors = EnumerateMonitors(GetLogger());
  if (monitors.empty()) return {};
  // Relative to the virtual screen's top-left corner, so monitors left of or above the primary
  // still get non-negative rectangles.
  const int32_t left = win32::GetSystemMetrics(win32::SM_XVIRTUALSCREEN);
  const int32_t top = win32::GetSystemMetrics(win32::SM_YVIRTUALSCREEN);
  std::vector<ScreenConfig> out;
  for (const auto& m : monitors) {
    // With the corner at (-1280, -200), a monitor at (0, 0) gets the local position (1280, 200).
    // Width and height are differences, so the shift does not affect them.
    const win32::RECT& r = m.monitorInfo.rcMonitor;
    ScreenConfig s;
    s.id = m.id;
    s.localRect = {r.left - left, r.top - top, r.right - r.left, r.bottom - r.top};
    s.capRect = s.localRect;
    s.numPixels = {r.right - r.left, r.bottom - r.top};
    s.primary = (m.monitorInfo.dwFlags & win32::MONITORINFOF_PRIMARY) != 0;
    s.scale = 1.0f;
    s.isVirtual = m.isVirtual;
    // Stays 0 when the current mode could not be read, because currentMode is then all zero.
    s.refreshRate = static_cast<int32_t>(m.currentMode.dmDisplayFrequency);
    out.push_back(std::move(s));
  }
  return out;
}

bool DisplayTools::SetPrimaryMonitor(const std::u16string& deviceName) {
  return SetPrimaryMonitor(deviceName, GetOSVersion());
}

bool DisplayTools::SetPrimaryMonitor(const std::u16string& deviceName,
                                     const OSVersionInfo& version) {
  // From build 26100 a lone CDS_SET_PRIMARY no longer moves the others around the new primary.
  if (version.majorVersion >= 10 && version.buildNumber >= 26100)
    return SetPrimaryMonitorWithPositions(deviceName);
  // dmFields stays 0, so the call asks for no change of size, position or frequency; only the flag
  // acts.
  win32::DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  const win32::LONG result = win32::ChangeDisplaySettingsExW(deviceName.c_str(), &mode, nullptr,
                                                             win32::CDS_SET_PRIMARY, nullptr);
  if (result != win32::DISP_CHANGE_SUCCESSFUL) {
    // The cast prints negative result codes as 32-bit hex: -1 appears as ffffffff.
    GetLogger()->Log(Logger::Error,
                     "SetPrimarytMonitor: ChangeDisplaySettingsEx failed: {:x} for: {}",
                     static_cast<uint32_t>(result), WideToUtf8(deviceName));
    return false;
  }
  return true;
}

bool DisplayTools::SetPrimaryMonitorWithPositions(const std::u16string& deviceName) {
  const auto log = GetLogger();
  const std::string name = WideToUtf8(deviceName);
  std::vector<win32::DISPLAY_DEVICEW> attached;
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    if (!win32::EnumDisplayDevicesW(nullptr, i, &device, 0)) break;
    // Displays that are not part of the desktop have no place in the arrangement and are not
    // staged.
    if (device.StateFlags & win32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) attached.push_back(device);
  }
  const auto target = std::find_if(attached.begin(), attached.end(), [&](const auto& d) {
    return Text(d.DeviceName, std::size(d.DeviceName)) == deviceName;
  });
  if (target == attached.end()) {
    log->Log(Logger::Error, "Monitor {} not found", name);
    return false;
  }
  if (target->StateFlags & win32::DISPLAY_DEVICE_PRIMARY_DEVICE) {
    log->Log(Logger::Debug, "Monitor {} is already the primary monitor", name);
    return true;
  }
  // The target first, then the others in their cyclic order.
  std::rotate(attached.begin(), target, attached.end());
  // For displays 1, 2, 3 with target 2 the order is now 2, 3, 1. The target's position is read
  // before anything is staged, since all the other positions are shifted by it.
  const auto origin = CurrentMode(deviceName);
  if (!origin) {
    log->Log(Logger::Error, "Failed to get settings for {}", name);
    return false;
  }
  const win32::POINTL offset = origin->dmPosition;
  bool first = true;
  for (const auto& device : attached) {
    const std::u16string deviceNameOf = Text(device.DeviceName, std::size(device.DeviceName));
    auto mode = CurrentMode(deviceNameOf);
    if (!mode) {
      log->Log(Logger::Error, "Failed to get settings for {}", WideToUtf8(deviceNameOf));
      return false;
    }
    // Subtracting the same offset from each display keeps their relative layout. With the target
    // at (1920, 0), it moves to (0, 0) and a display at (0, 0) moves to (-1920, 0).
    mode->dmPosition.x -= offset.x;
    mode->dmPosition.y -= offset.y;
    // Limits the change to the position; the other values read from the current mode are not
    // requested.
    mode->dmFields = win32::DM_POSITION;
    // CDS_UPDATEREGISTRY with CDS_NORESET stores the setting without switching to it yet, so the
    // desktop does not pass through half-moved layouts.
    const win32::DWORD flags =
        win32::CDS_NORESET | win32::CDS_UPDATEREGISTRY | (first ? win32::CDS_SET_PRIMARY : 0);
    first = false;
    const win32::LONG result =
        win32::ChangeDisplaySettingsExW(deviceNameOf.c_str(), &*mode, nullptr, flags, nullptr);
    if (result != win32::DISP_CHANGE_SUCCESSFUL) {
      log->Log(Logger::Error, "Failed to position {} (res={})", WideToUtf8(deviceNameOf), result);
      return false;
    }
  }
  // A null device and null mode make Windows apply the settings stored in the registry, which puts
  // all the staged positions into effect together.
  const win32::LONG applied =
      win32::ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr);
  if (applied != win32::DISP_CHANGE_SUCCESSFUL) {
    log->Log(Logger::Error, "Failed to apply display settings (res={})", applied);
    return false;
  }
  return true;
}

bool DisplayTools::DisconnectDisplay(const std::u16string& deviceName) {
  win32::DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  // Width and height are named as fields but left at zero, which is how Windows is asked to detach
  // a display. Without these bits the zeros would be ignored.
  mode.dmFields = win32::DM_POSITION | win32::DM_PELSWIDTH | win32::DM_PELSHEIGHT;
  const win32::LONG result =
      win32::ChangeDisplaySettingsExW(deviceName.c_str(), &mode, nullptr, 0, nullptr);
  if (result != win32::DISP_CHANGE_SUCCESSFUL) {
    GetLogger()->Log(Logger::Error, "ChangeDisplaySettingsEx failed: Disconnect: {:x} - {}",
                     static_cast<uint32_t>(result), WideToUtf8(deviceName));
    return false;
  }
  return true;
}

}  // namespace zarn
