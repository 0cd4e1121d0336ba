// The driver module in a process of its own, as the system hosts it, following what the host
// writes from this process.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "win32/DeviceNodes.h"
#include "win32/Display.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/SimCore.h"
#include "zarn/base/Logger.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"
#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/DriverProcess.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/InstalledDriver.h"
#include "zarn/platform/win/core/DriverSetup.h"

namespace {

// Waits (20 s at most) until the display system shows `count` of the driver's monitors.
bool WaitForAttached(uint32_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (DriverSettingManager::CountAttachedVirtualDisplays() == count) return true;
    usleep(10'000);
  }
  return false;
}

// The current mode of the display system's monitors of the driver, by "&UID" in their order.
std::vector<std::string> DriverModes() {
  std::vector<std::string> out;
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW adapter{};
    adapter.cb = sizeof adapter;
    if (!win32::EnumDisplayDevicesW(nullptr, i, &adapter, 0)) break;
    if (std::u16string(adapter.DeviceString) != kVirtualMonitorDeviceString) continue;
    win32::DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!win32::EnumDisplaySettingsW(adapter.DeviceName, win32::ENUM_CURRENT_SETTINGS, &mode))
      continue;
    out.push_back(std::to_string(mode.dmPelsWidth) + "x" + std::to_string(mode.dmPelsHeight) + "@" +
                  std::to_string(mode.dmDisplayFrequency));
  }
  return out;
}

// The mode list of each of the driver's monitors, by mode index, in the order above.
std::vector<std::vector<std::string>> DriverModeLists() {
  std::vector<std::vector<std::string>> out;
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW adapter{};
    adapter.cb = sizeof adapter;
    if (!win32::EnumDisplayDevicesW(nullptr, i, &adapter, 0)) break;
    if (std::u16string(adapter.DeviceString) != kVirtualMonitorDeviceString) continue;
    auto& modes = out.emplace_back();
    win32::DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    for (win32::DWORD n = 0; win32::EnumDisplaySettingsW(adapter.DeviceName, n, &mode); ++n)
      modes.push_back(std::to_string(mode.dmPelsWidth) + "x" + std::to_string(mode.dmPelsHeight) +
                      "@" + std::to_string(mode.dmDisplayFrequency));
  }
  return out;
}

// Paints a corner of the driver's monitor on `connector` (its "&UID" is 256 + connector).
bool PaintDriverMonitor(uint32_t connector) {
  const auto shown = win32::sim::DisplaySystem();
  for (size_t i = 0; i < shown.size(); ++i)
    if (shown[i].setup.virtualIndex && *shown[i].setup.virtualIndex + 1 == connector)
      return win32::sim::FillMonitor(i, {0, 0, 8, 8}, 0xFF00FF00u + static_cast<uint32_t>(i));
  return false;
}

zarn::VirtualDisplayMode Mode(int32_t width, int32_t height) { return {width, height, false, 60}; }

TEST(DriverProcess, TheHostedDriverFollowsTheHostsRecordAndEndsWithItsDevice) {
  win32::sim::ScopedSimRoot root;
  zarn::VirtualMonitorDevice device(zarn::Logger::Instance()->CreateComponent("vdisp", {}));
  ASSERT_TRUE(
      device.WriteSettings({zarn::MakeVirtualMonitorEntry(1, {Mode(1920, 1080), Mode(1280, 720)}),
                            zarn::MakeVirtualMonitorEntry(2, {Mode(2560, 1440)})}));
  vdtest::DriverProcess driver(ZARN_SIM_WDK_HOST, ZARN_VIRTUAL_MONITOR_DRIVER);
  ASSERT_TRUE(driver.Started());
  ASSERT_TRUE(driver.WaitFor("Monitor created successfully: 1")) << driver.Output();
  ASSERT_TRUE(driver.WaitFor("Monitor created successfully: 2"));
  ASSERT_TRUE(WaitForAttached(2));
  EXPECT_EQ(DriverModes(), (std::vector<std::string>{"1920x1080@60", "2560x1440@60"}));
  EXPECT_EQ(DriverModeLists(), (std::vector<std::vector<std::string>>{
                                   {"1920x1080@60", "1280x720@60"}, {"2560x1440@60"}}));

  // Each monitor gets a swap chain, which presents every paint of the monitor once, also paints
  // that come faster than the driver takes them.
  ASSERT_TRUE(driver.WaitForCount("swap chain 1: assigned", 1));
  ASSERT_TRUE(driver.WaitForCount("swap chain 2: assigned", 1));
  ASSERT_TRUE(PaintDriverMonitor(2));
  ASSERT_TRUE(driver.WaitForCount("swap chain 2: 1 frames", 1)) << driver.Output();
  ASSERT_TRUE(PaintDriverMonitor(2));
  ASSERT_TRUE(PaintDriverMonitor(2));
  ASSERT_TRUE(PaintDriverMonitor(1));
  ASSERT_TRUE(driver.WaitForCount("swap chain 2: 3 frames", 1));
  ASSERT_TRUE(driver.WaitForCount("swap chain 1: 1 frames", 1));

  // New modes for uid 2 re-plug only it.
  ASSERT_TRUE(
      device.WriteSettings({zarn::MakeVirtualMonitorEntry(1, {Mode(1920, 1080), Mode(1280, 720)}),
                            zarn::MakeVirtualMonitorEntry(2, {Mode(3840, 2160)})}));
  ASSERT_TRUE(driver.WaitFor("Driver Unplug UID 2 for mode-list replacement"));
  ASSERT_TRUE(driver.WaitFor("Monitor created successfully: 2"));
  EXPECT_EQ(driver.Count("Creating monitor 1"), 1);
  EXPECT_EQ(driver.Count("(attached 2 -> 1)"), 1);
  ASSERT_TRUE(WaitForAttached(2));
  EXPECT_EQ(DriverModes(), (std::vector<std::string>{"1920x1080@60", "3840x2160@60"}));
  EXPECT_EQ(DriverModeLists(), (std::vector<std::vector<std::string>>{
                                   {"1920x1080@60", "1280x720@60"}, {"3840x2160@60"}}));
  // The new monitor has a new swap chain.
  EXPECT_TRUE(driver.WaitForCount("swap chain 2: assigned", 2));

  ASSERT_TRUE(device.WriteSettings({zarn::MakeVirtualMonitorEntry(2, {Mode(3840, 2160)})}));
  ASSERT_TRUE(driver.WaitFor("IddCxMonitorDeparture for UID 1 returned 0x0"));
  EXPECT_TRUE(WaitForAttached(1));

  // The device goes: the adapter with it, and the process ends.
  driver.CloseInput();
  EXPECT_TRUE(driver.WaitFor("Destroying adapter"));
  EXPECT_EQ(driver.Wait(), 0);
  EXPECT_EQ(DriverSettingManager::CountAttachedVirtualDisplays(), 0u);
  EXPECT_EQ(driver.Count("ERROR"), 0);
  // No paint was presented twice.
  EXPECT_EQ(driver.Count("swap chain 2: 4 frames"), 0);
  EXPECT_EQ(driver.Count("swap chain 1: 2 frames"), 0);
}

// With the package installed, creating the software device starts its driver in a process of its
// own; closing the device ends it after the driver's device cleanup.
TEST(DriverProcess, TheSoftwareDeviceRunsTheInstalledDriver) {
  win32::sim::ScopedSimRoot root;
  ::setenv("ZARN_SIM_WDK_HOST", ZARN_SIM_WDK_HOST, 1);
  zarn::test::ScopedTempDir logs;
  ASSERT_TRUE(zarn::PnputilAddDriver(ZARN_VIRTUAL_MONITOR_DRIVER_INF));
  {
    zarn::VirtualMonitorDevice device(zarn::Logger::Instance()->CreateComponent("vdisp", {}));
    ASSERT_TRUE(device.Create(logs.Join("driver.log")));
    ASSERT_TRUE(
        device.WriteSettings({zarn::MakeVirtualMonitorEntry(1, {Mode(1920, 1080), Mode(1280, 720)}),
                              zarn::MakeVirtualMonitorEntry(2, {Mode(2560, 1440)})}));
    ASSERT_TRUE(WaitForAttached(2));
    EXPECT_EQ(DriverModes(), (std::vector<std::string>{"1920x1080@60", "2560x1440@60"}));

    ASSERT_TRUE(device.WriteSettings({zarn::MakeVirtualMonitorEntry(2, {Mode(2560, 1440)})}));
    EXPECT_TRUE(WaitForAttached(1));
    device.Close();
    // The close returns once the driver has let go of its monitors.
    EXPECT_EQ(DriverSettingManager::CountAttachedVirtualDisplays(), 0u);
  }
  ::unsetenv("ZARN_SIM_WDK_HOST");
  std::stringstream log;
  log << std::ifstream(logs.Join("driver.log")).rdbuf();
  EXPECT_NE(log.str().find("Destroying adapter"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("ERROR"), std::string::npos) << log.str();
}

// The host's display tools see what the installed driver makes of each record: monitors plugged,
// re-plugged for a new mode list and unplugged, all gone with the device.
TEST(DriverProcess, RecordWritesPlugReplugAndUnplugTheDriversMonitors) {
  vdtest::InstalledDriver machine;
  ASSERT_TRUE(machine.installed);
  zarn::test::ScopedTempDir logs;
  const auto log = zarn::Logger::Instance()->CreateComponent("test", {});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : zarn::DisplayTools::EnumerateMonitors(log)) out.push_back(m.id);
    return out;
  };
  auto driverLog = [&] {
    std::stringstream text;
    text << std::ifstream(logs.Join("driver.log")).rdbuf();
    return text.str();
  };
  auto count = [](const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  // Waits (20 s at most) until the driver's log holds `n` lines with `line`.
  auto waitLog = [&](const std::string& line, int n) {
    for (int i = 0; i < 2000; ++i) {
      if (count(driverLog(), line) >= n) return true;
      usleep(10'000);
    }
    return false;
  };
  const zarn::VirtualDisplayMode fullHd{1920, 1080, false, 60}, qhd{2560, 1440, false, 59.94};
  {
    zarn::VirtualMonitorDevice device(log);
    // Without the software device a record changes nothing: the driver is not loaded.
    ASSERT_TRUE(device.WriteSettings({zarn::MakeVirtualMonitorEntry(1, {fullHd})}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"0"}));

    ASSERT_TRUE(device.Create(logs.Join("driver.log")));
    ASSERT_TRUE(device.WriteSettings(
        {zarn::MakeVirtualMonitorEntry(1, {fullHd}), zarn::MakeVirtualMonitorEntry(3, {qhd})}));
    ASSERT_TRUE(WaitForAttached(2));
    EXPECT_EQ(ids(), (std::vector<std::string>{"0", "vd.0", "vd.2"}));
    auto screens = zarn::DisplayTools::GetScreenConfigs();
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[2].numPixels, (zarn::Size{2560, 1440}));
    EXPECT_EQ(screens[2].refreshRate, 59);
    EXPECT_EQ(screens[2].localRect.x, 3840);

    // A changed mode list re-plugs that monitor alone; a missing entry unplugs its monitor.
    ASSERT_TRUE(device.WriteSettings({zarn::MakeVirtualMonitorEntry(3, {fullHd, qhd})}));
    ASSERT_TRUE(waitLog("Monitor created successfully: 3", 2)) << driverLog();
    EXPECT_EQ(ids(), (std::vector<std::string>{"0", "vd.2"}));
    screens = zarn::DisplayTools::GetScreenConfigs();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[1].numPixels, (zarn::Size{1920, 1080}));

    // The same record again changes nothing; a new entry plugs only its monitor. Closing the
    // device takes the monitors with it before it returns.
    ASSERT_TRUE(device.WriteSettings({zarn::MakeVirtualMonitorEntry(3, {fullHd, qhd})}));
    ASSERT_TRUE(device.WriteSettings({zarn::MakeVirtualMonitorEntry(3, {fullHd, qhd}),
                                      zarn::MakeVirtualMonitorEntry(2, {fullHd})}));
    ASSERT_TRUE(waitLog("Monitor created successfully: 2", 1));
    EXPECT_EQ(ids(), (std::vector<std::string>{"0", "vd.2", "vd.1"}));
    device.Close();
    EXPECT_EQ(ids(), (std::vector<std::string>{"0"}));
  }
  const std::string text = driverLog();
  EXPECT_EQ(count(text, "Driver Unplug UID 3 for mode-list replacement"), 1) << text;
  EXPECT_EQ(count(text, "Monitor created successfully: 3"), 2);
  EXPECT_EQ(count(text, "Monitor created successfully: 2"), 1);
  EXPECT_EQ(count(text, "ERROR"), 0);
}

// Only the driver's own software device takes the driver's monitors with it: another device
// going away leaves them, and destroying the host's device object (which closes the device)
// unloads the driver and its monitor before it returns.
TEST(DriverProcess, OnlyTheDriversOwnDeviceUnloadsIt) {
  vdtest::InstalledDriver machine;
  ASSERT_TRUE(machine.installed);
  zarn::test::ScopedTempDir logs;
  auto device = std::make_unique<zarn::VirtualMonitorDevice>(
      zarn::Logger::Instance()->CreateComponent("test", {}));
  ASSERT_TRUE(device->Create(logs.Join("driver.log")));
  ASSERT_TRUE(device->WriteSettings({zarn::MakeVirtualMonitorEntry(2, {Mode(1280, 720)})}));
  ASSERT_TRUE(WaitForAttached(1));
  ASSERT_EQ(win32::sim::DisplaySystem().size(), 2u);

  static const char16_t otherIds[] = u"OtherDevice\0";
  win32::SW_DEVICE_CREATE_INFO info{};
  info.cbSize = sizeof info;
  info.pszInstanceId = u"other";
  info.pszzHardwareIds = otherIds;
  win32::HSWDEVICE other = nullptr;
  ASSERT_EQ(
      win32::SwDeviceCreate(
          u"Other", u"HTREE\\ROOT\\0", &info, 0, nullptr,
          [](win32::HSWDEVICE, win32::HRESULT, win32::PVOID, win32::LPCWSTR) {}, nullptr, &other),
      win32::S_OK);
  win32::SwDeviceClose(other);
  EXPECT_EQ(win32::sim::DisplaySystem().size(), 2u);
  EXPECT_EQ(DriverSettingManager::CountAttachedVirtualDisplays(), 1u);

  device.reset();
  const auto shown = win32::sim::DisplaySystem();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].setup.virtualIndex.has_value());
  std::stringstream text;
  text << std::ifstream(logs.Join("driver.log")).rdbuf();
  const std::string log = text.str();
  // The other device's close reached the driver neither as a departure nor as its removal.
  EXPECT_EQ(log.find("Driver should remove monitor"), std::string::npos) << log;
  EXPECT_EQ(log.find("Destroying adapter"), log.rfind("Destroying adapter"));
  EXPECT_NE(log.find("Destroying adapter"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The virtual display manager writes a burst of displays once, after its debounce, and the
// installed driver plugs them; a changed mode list re-plugs that display's monitor and a dropped
// display unplugs its own.
TEST(DriverProcess, AManagersBurstOfDisplaysIsPluggedOnceWritten) {
  vdtest::InstalledDriver machine;
  ASSERT_TRUE(machine.installed);
  zarn::test::ManualClock clock;
  zarn::test::ManualRunner runner{clock};
  auto manager = std::make_unique<zarn::VirtualDisplayManagerWin>(
      zarn::Logger::Instance()->CreateComponent("test", {}), &runner, nullptr);
  // The driver's monitors by "vd." id with their current mode, sorted.
  auto shown = [] {
    std::vector<std::string> out;
    for (const auto& m : win32::sim::DisplaySystem())
      if (m.setup.virtualIndex)
        out.push_back("vd." + std::to_string(*m.setup.virtualIndex) + " " +
                      std::to_string(m.setup.width) + "x" + std::to_string(m.setup.height));
    std::sort(out.begin(), out.end());
    return out;
  };
  // Waits (20 s at most) until the driver shows `wanted`. The manager's clock runs on meanwhile:
  // the driver re-plugs on its own time, and a monitor it brings back is laid out by the
  // manager's next pass, which a frozen clock would never run.
  auto waitShown = [&](const std::vector<std::string>& wanted) {
    for (int i = 0; i < 2000 && shown() != wanted; ++i) {
      runner.AdvanceMs(100);
      usleep(10'000);
    }
    return shown() == wanted;
  };
  const std::vector<zarn::VirtualDisplayMode> fullHd = {Mode(1920, 1080)};
  ASSERT_TRUE(manager->AcquireGlobalLock(nullptr));
  auto a = manager->CreateDisplay("ignored", 4, fullHd);
  runner.AdvanceMs(40);
  auto b = manager->CreateDisplay("", 0, fullHd);
  runner.AdvanceMs(40);
  auto c = manager->CreateDisplay("", 9, fullHd);
  runner.AdvanceMs(19);
  EXPECT_FALSE(manager->HasDevice());
  runner.AdvanceMs(1);
  ASSERT_TRUE(manager->HasDevice());
  // Record uids 5, 1 and 10: the wire ids plus one, the driver's index.
  EXPECT_TRUE(waitShown({"vd.0 1920x1080", "vd.4 1920x1080", "vd.9 1920x1080"}))
      << ::testing::PrintToString(shown());

  b->SetModes({Mode(1280, 720)});
  a.reset();
  runner.AdvanceMs(1000);
  EXPECT_TRUE(waitShown({"vd.0 1280x720", "vd.9 1920x1080"})) << ::testing::PrintToString(shown());

  // With the lock given up, the last display's end closes the device.
  manager->ReleaseGlobalLock();
  b.reset();
  c.reset();
  // The passes that follow wait for the driver's monitors to go (real time, 20 s at most).
  for (int i = 0; i < 2000 && manager->HasDevice(); ++i) {
    runner.AdvanceMs(100);
    usleep(10'000);
  }
  EXPECT_FALSE(manager->HasDevice());
  // Closing the device unloaded the driver with its monitors before it returned.
  EXPECT_TRUE(shown().empty());
  manager.reset();
}

}  // namespace
