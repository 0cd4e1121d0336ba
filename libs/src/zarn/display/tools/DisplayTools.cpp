#include "zarn/display/tools/DisplayTools.h"
#include "zarn/display/tools/VirtualDisplayNumbers.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "win32/Errors.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

constexpr char16_t kVirtualMonitorDeviceString[] = u"Zarn Desktop Virtual Monitor";
constexpr char16_t kVirtualMonitorHardwareId[] = u"ZarnVirtualMonitors";

std::u16string Text(const win32::WCHAR* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return std::u16string(text, n);
}

// The adapter's record from the list of display adapters.
std::optional<win32::DISPLAY_DEVICEW> FindAdapter(const std::u16string& name) {
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    if (!win32::EnumDisplayDevicesW(nullptr, i, &device, 0)) return std::nullopt;
    if (Text(device.DeviceName, 32) == name) return device;
  }
}

bool IsVirtualAdapter(const std::u16string& name) {
  const auto adapter = FindAdapter(name);
  return adapter && (Text(adapter->DeviceString, 128) == kVirtualMonitorDeviceString ||
                     Text(adapter->DeviceID, 128) == kVirtualMonitorHardwareId);
}

// The driver index carried in the monitor's interface path as "&UID{n}#", n above 256.
std::optional<uint32_t> VirtualDriverIndex(const std::u16string& adapter) {
  win32::DISPLAY_DEVICEW monitor{};
  monitor.cb = sizeof(monitor);
  if (!win32::EnumDisplayDevicesW(adapter.c_str(), 0, &monitor,
                                  win32::EDD_GET_DEVICE_INTERFACE_NAME))
    return std::nullopt;
  const auto uid = DisplayTools::ParseVirtualMonitorUid(Text(monitor.DeviceID, 128));
  if (!uid) return std::nullopt;
  return DisplayTools::VirtualMonitorIndexFromUid(*uid);
}

struct Collected {
  std::vector<win32::HMONITOR> monitors;
};

win32::BOOL CollectMonitor(win32::HMONITOR monitor, win32::HDC, win32::RECT*, win32::LPARAM data) {
  reinterpret_cast<Collected*>(data)->monitors.push_back(monitor);
  return win32::TRUE;
}

}  // namespace

LogComponentPtr DisplayTools::GetScreenLogger() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("screen.win", {});
  return log;
}

std::vector<MonitorInfo> DisplayTools::EnumerateMonitors(const LogComponentPtr& log) {
  Collected collected;
  if (!win32::EnumDisplayMonitors(nullptr, nullptr, &CollectMonitor,
                                  reinterpret_cast<win32::LPARAM>(&collected)) &&
      log)
    log->Log(Logger::Error, "EnumDisplayMonitors failed: 0x{:x}", win32::GetLastError());
  std::vector<MonitorInfo> out;
  uint32_t physical = 0;
  for (win32::HMONITOR handle : collected.monitors) {
    MonitorInfo info;
    info.monitor = handle;
    info.monitorInfo.cbSize = sizeof(win32::MONITORINFOEXW);
    if (!win32::GetMonitorInfoW(handle, &info.monitorInfo)) continue;
    const std::u16string adapter = Text(info.monitorInfo.szDevice, win32::CCHDEVICENAME);
    info.currentMode.dmSize = sizeof(win32::DEVMODEW);
    if (!win32::EnumDisplaySettingsW(adapter.c_str(), win32::ENUM_CURRENT_SETTINGS,
                                     &info.currentMode))
      std::memset(&info.currentMode, 0, sizeof(info.currentMode));
    info.isVirtual = IsVirtualAdapter(adapter);
    const auto index = info.isVirtual ? VirtualDriverIndex(adapter) : std::nullopt;
    if (index) {
      info.id = "vd." + std::to_string(*index);
    } else {
      info.isVirtual = false;
      info.id = std::to_string(physical++);
    }
    out.push_back(info);
  }
  return out;
}

win32::HMONITOR DisplayTools::FindMonitorHandle(const LogComponentPtr& log,
                                                const ScreenConfig& screen) {
  for (const auto& m : EnumerateMonitors(log))
    if (m.id == screen.id) return m.monitor;
  return nullptr;
}

bool DisplayTools::IsVirtualDisplayMonitor(win32::HMONITOR monitor) {
  win32::MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!win32::GetMonitorInfoW(monitor, &info)) return false;
  return IsVirtualAdapter(Text(info.szDevice, win32::CCHDEVICENAME));
}

std::vector<ScreenConfig> DisplayTools::GetScreenConfigs() {
  const auto monitors = EnumerateMonitors(GetScreenLogger());
  if (monitors.empty()) return {};
  int32_t left = INT32_MAX, top = INT32_MAX;
  for (const auto& m : monitors) {
    left = std::min(left, m.monitorInfo.rcMonitor.left);
    top = std::min(top, m.monitorInfo.rcMonitor.top);
  }
  std::vector<ScreenConfig> out;
  for (const auto& m : monitors) {
    const win32::RECT& r = m.monitorInfo.rcMonitor;
    ScreenConfig s;
    s.id = m.id;
    s.localRect = {r.left - left, r.top - top, r.right - r.left, r.bottom - r.top};
    s.capRect = s.localRect;
    s.numPixels = {r.right - r.left, r.bottom - r.top};
    s.primary = (m.monitorInfo.dwFlags & win32::MONITORINFOF_PRIMARY) != 0;
    s.scale = 1.0f;
    s.isVirtual = m.isVirtual;
    s.refreshRate = static_cast<int32_t>(m.currentMode.dmDisplayFrequency);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zarn
