/*
 * Checks monitor listing, screen ids and rectangles, primary changes and disconnecting, mostly
 * against a simulated Windows display system and once against an X11 desktop. A test sets up a
 * list of monitors, calls DisplayTools, then compares the answer with the simulated state, the
 * recorded settings changes or the captured log. The simulator names displays by their position in
 * the list, so the second monitor is DISPLAY2. Injected failures hit one call, which lets the
 * tests tell a retry from a monitor left out.
 */
#include "zarn/display/tools/DisplayTools.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "testing/XvfbDesktop.h"
#include "win32/DisplayMetrics.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"

namespace zarn {
namespace {

// GoogleTest builds a new fixture for each test, so each one has its own root_.
class DisplayToolsTest : public ::testing::Test {
 protected:
  win32::sim::ScopedSimRoot root_;
};

// A real X11 desktop split into two RandR monitors lists as two screens with its rectangles.
TEST_F(DisplayToolsTest, ScreensOfAnX11DesktopComeFromItsRandrMonitors) {
  ZARN_START_XVFB(xvfb, 3200, 1080);
  // The boxes are given as left, top, right, bottom: the second spans 1920 to 3200 and is
  // therefore 1280 wide.
  ASSERT_TRUE(xvfb->SetMonitors({{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}));
  const auto screens = DisplayTools::GetScreenConfigs();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].id, "0");
  EXPECT_EQ(screens[0].localRect, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(screens[0].primary);
  EXPECT_EQ(screens[1].id, "1");
  EXPECT_EQ(screens[1].localRect, (Rect{1920, 0, 1280, 1024}));
  EXPECT_EQ(screens[1].numPixels, (Size{1280, 1024}));
  EXPECT_FALSE(screens[1].primary || screens[1].isVirtual);
}

TEST_F(DisplayToolsTest, PhysicalMonitorsCountAndVirtualOnesCarryTheirDriverIndex) {
  // The fields are x, y, width, height, primary, refresh rate and driver index; an empty index
  // makes the monitor physical.
  win32::sim::SetMonitors({{-1280, 0, 1280, 1024, false, 75, {}},
                           {0, 0, 1920, 1080, true, 60, {}},
                           {1920, -200, 2560, 1440, false, 144, 4},
                           {4480, 0, 800, 600, false, 60, {}}});
  const auto log = Logger::Instance()->CreateComponent("test", {});
  const auto monitors = DisplayTools::EnumerateMonitors(log);
  ASSERT_EQ(monitors.size(), 4u);
  EXPECT_EQ(monitors[0].id, "0");
  EXPECT_EQ(monitors[1].id, "1");
  EXPECT_EQ(monitors[2].id, "vd.4");
  EXPECT_TRUE(monitors[2].isVirtual);
  // The fourth monitor is "2", not "3": the virtual one before it took no physical number.
  EXPECT_EQ(monitors[3].id, "2");
  EXPECT_EQ(monitors[3].currentMode.dmPelsWidth, 800u);
  EXPECT_TRUE(DisplayTools::IsVirtualDisplayMonitor(monitors[2].monitor));
  EXPECT_FALSE(DisplayTools::IsVirtualDisplayMonitor(monitors[1].monitor));
  EXPECT_FALSE(DisplayTools::IsVirtualDisplayMonitor(nullptr));

  ScreenConfig wanted;
  // Only the id is filled in, because the lookup uses no other field of the config.
  wanted.id = "vd.4";
  EXPECT_EQ(DisplayTools::FindMonitorHandle(log, wanted), monitors[2].monitor);
  wanted.id = "vd.5";
  EXPECT_EQ(DisplayTools::FindMonitorHandle(log, wanted), nullptr);

  // Rectangles relative to the virtual screen's top-left corner (-1280, -200).
  const auto screens = DisplayTools::GetScreenConfigs();
  ASSERT_EQ(screens.size(), 4u);
  // y is 0 - (-200) = 200, so this monitor sits below the top edge set by the virtual one.
  EXPECT_EQ(screens[0].localRect, (Rect{0, 200, 1280, 1024}));
  EXPECT_EQ(screens[1].capRect, (Rect{1280, 200, 1920, 1080}));
  EXPECT_TRUE(screens[1].primary);
  EXPECT_EQ(screens[2].id, "vd.4");
  EXPECT_TRUE(screens[2].isVirtual);
  // x is 1920 + 1280 = 3200 and y is -200 + 200 = 0.
  EXPECT_EQ(screens[2].localRect, (Rect{3200, 0, 2560, 1440}));
  EXPECT_EQ(screens[2].numPixels, (Size{2560, 1440}));
  EXPECT_EQ(screens[2].refreshRate, 144);
  EXPECT_EQ(screens[0].refreshRate, 75);
}

TEST_F(DisplayToolsTest, AFailedEnumerationIsLoggedAndAnswersNothing) {
  test::ScopedLogCapture capture;
  const auto log = Logger::Instance()->CreateComponent("test", {});
  // Error 5 is ERROR_ACCESS_DENIED, which is why the log line below ends in 0x5.
  win32::sim::FailNext("EnumDisplayMonitors", win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DisplayTools::EnumerateMonitors(log).empty());
  EXPECT_TRUE(capture->Contains("EnumDisplayMonitors failed: 0x5", "test"));
}

// A monitor whose handle went out of date while the list was read (a mode set on another thread
// meanwhile) makes the list be read again; one that cannot be read for another reason is left out.
TEST_F(DisplayToolsTest, AMonitorThatChangedWhileListedIsListedAgain) {
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 1280, 1024, false, 60, {}}});
  const auto log = Logger::Instance()->CreateComponent("test", {});
  // The first monitor's read fails in the first pass, which marks the listing stale. The second
  // pass reads both, and the ids start from "0" again.
  win32::sim::FailNext("GetMonitorInfoW", win32::ERROR_INVALID_MONITOR_HANDLE);
  auto monitors = DisplayTools::EnumerateMonitors(log);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].id, "0");
  EXPECT_EQ(monitors[1].id, "1");
  EXPECT_EQ(monitors[1].currentMode.dmPelsWidth, 1280u);

  // This error does not mark the listing stale, so there is no second pass: the first monitor is
  // dropped and only the 1280 wide one remains.
  win32::sim::FailNext("GetMonitorInfoW", win32::ERROR_ACCESS_DENIED);
  monitors = DisplayTools::EnumerateMonitors(log);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].currentMode.dmPelsWidth, 1280u);
}

using win32::sim::MonitorSetup;

// A 1920x1080 monitor at 60 Hz without a driver index.
MonitorSetup Physical(win32::LONG x, win32::LONG y, bool primary = false) {
  return {x, y, 1920, 1080, primary, 60, {}};
}
// The same size and rate with a driver index, and never primary.
MonitorSetup Virtual(win32::LONG x, win32::LONG y, uint32_t index) {
  return {x, y, 1920, 1080, false, 60, index};
}

// Each case gives the monitors in listing order with the ids and rectangles expected at the same
// positions.
TEST_F(DisplayToolsTest, IdsAndRectanglesOfTheDesktop) {
  struct Case {
    const char* name;
    std::vector<MonitorSetup> monitors;
    std::vector<std::string> ids;
    std::vector<Rect> rects;
  };
  // In the last case both virtual monitors report index 3: the first keeps it and the second
  // becomes "vd.0". The physical monitor is still "0", as the two kinds are numbered apart. Its x
  // of -1920 is the left edge, so the monitor at 0 moves to 1920 and the one at 1920 to 3840.
  const Case cases[] = {
      {"physical, virtual, physical",
       {Physical(0, 0, true), Virtual(1920, 0, 0), Physical(3840, 0)},
       {"0", "vd.0", "1"},
       {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {3840, 0, 1920, 1080}}},
      {"a monitor left of and above the primary",
       {Physical(0, 0, true), Physical(-1920, -300)},
       {"0", "1"},
       {{1920, 300, 1920, 1080}, {0, 0, 1920, 1080}}},
      {"two virtual monitors with one driver index",
       {Virtual(0, 0, 3), Virtual(1920, 0, 3), Physical(-1920, 0, true)},
       {"vd.3", "vd.0", "0"},
       {{1920, 0, 1920, 1080}, {3840, 0, 1920, 1080}, {0, 0, 1920, 1080}}},
  };
  const auto log = Logger::Instance()->CreateComponent("test", {});
  for (const Case& c : cases) {
    win32::sim::SetMonitors(c.monitors);
    const auto screens = DisplayTools::GetScreenConfigs();
    ASSERT_EQ(screens.size(), c.ids.size()) << c.name;
    for (size_t i = 0; i < screens.size(); ++i) {
      EXPECT_EQ(screens[i].id, c.ids[i]) << c.name << " " << i;
      EXPECT_EQ(screens[i].localRect, c.rects[i]) << c.name << " " << i;
      EXPECT_EQ(screens[i].capRect, c.rects[i]) << c.name << " " << i;
      // rfind with start 0 can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(screens[i].isVirtual, c.ids[i].rfind("vd.", 0) == 0) << c.name << " " << i;
      // The lookup and the listing enumerate separately; their handles can be compared because the
      // monitors do not change in between.
      EXPECT_EQ(DisplayTools::FindMonitorById(log, c.ids[i]),
                DisplayTools::EnumerateMonitors(log)[i].monitor)
          << c.name << " " << i;
    }
  }
}

TEST_F(DisplayToolsTest, VirtualMonitorsAreToldByTheirDeviceNode) {
  win32::sim::SetMonitors({Physical(0, 0, true), Virtual(1920, 0, 2)});
  EXPECT_FALSE(IsVirtualMonitorDisplayDevice(u"\\\\.\\DISPLAY1"));
  EXPECT_TRUE(IsVirtualMonitorDisplayDevice(u"\\\\.\\DISPLAY2"));
  // DISPLAY9 does not exist in this setup, and an unknown device counts as not virtual.
  EXPECT_FALSE(IsVirtualMonitorDisplayDevice(u"\\\\.\\DISPLAY9"));
  EXPECT_EQ(DisplayTools::GetVirtualMonitorIndex(u"\\\\.\\DISPLAY2"), 2u);
  EXPECT_EQ(DisplayTools::GetVirtualMonitorIndex(u"\\\\.\\DISPLAY1"), std::nullopt);

  // A monitor that has just gone is not found any more.
  const auto log = Logger::Instance()->CreateComponent("test", {});
  // Replaces the whole list, which removes the virtual monitor. The lookup asks the system again
  // and so finds no old entry.
  win32::sim::SetMonitors({Physical(0, 0, true)});
  EXPECT_EQ(DisplayTools::FindMonitorById(log, "vd.2"), nullptr);
  EXPECT_NE(DisplayTools::FindMonitorById(log, "0"), nullptr);
  // Ids are compared as text: "00" is not "0", although both read as zero.
  EXPECT_EQ(DisplayTools::FindMonitorById(log, "00"), nullptr);
}

// The simulator's history keeps growing, so a test notes its size first and looks at what follows.
// `before` must not exceed the current size.
std::vector<win32::sim::DisplaySettingsChange> ChangesSince(size_t before) {
  auto all = win32::sim::DisplaySettingsChanges();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
  return all;
}

// Runs the same change just below and just at the build where the route switches.
TEST_F(DisplayToolsTest, ThePrimaryChangeDependsOnTheBuild) {
  const std::u16string second = u"\\\\.\\DISPLAY2";
  struct Case {
    int32_t build;
    size_t calls;
  };
  // Build 26099 needs one call. Build 26100 needs four: one staged change for each of the three
  // displays and the final apply.
  for (const Case& c : {Case{26099, 1}, Case{26100, 4}}) {
    // Set anew for each build, because the previous pass has moved the primary.
    win32::sim::SetMonitors({Physical(0, 0, true), Physical(1920, 0), Physical(-1920, 0)});
    const size_t before = win32::sim::DisplaySettingsChanges().size();
    EXPECT_TRUE(DisplayTools::SetPrimaryMonitor(second, OSVersionInfo{10, 0, c.build, "", false}));
    const auto changes = ChangesSince(before);
    ASSERT_EQ(changes.size(), c.calls) << c.build;
    const auto system = win32::sim::DisplaySystem();
    EXPECT_TRUE(system[1].setup.primary) << c.build;
    EXPECT_FALSE(system[0].setup.primary) << c.build;
    if (c.build == 26099) {
      EXPECT_EQ(changes[0].device, second);
      EXPECT_EQ(changes[0].flags, win32::CDS_SET_PRIMARY);
      // No mode field is requested; the primary flag alone does the work.
      EXPECT_EQ(changes[0].fields, 0u);
      continue;
    }
    // The target first at (0, 0), then the others in cyclic order, then one apply.
    EXPECT_EQ(changes[0].device, second);
    EXPECT_EQ(changes[0].flags,
              win32::CDS_NORESET | win32::CDS_SET_PRIMARY | win32::CDS_UPDATEREGISTRY);
    // The order wraps around: after DISPLAY2 comes DISPLAY3, then DISPLAY1. Neither carries the
    // primary flag.
    EXPECT_EQ(changes[1].device, u"\\\\.\\DISPLAY3");
    EXPECT_EQ(changes[1].flags, win32::CDS_NORESET | win32::CDS_UPDATEREGISTRY);
    EXPECT_EQ(changes[1].fields, win32::DM_POSITION);
    EXPECT_EQ(changes[2].device, u"\\\\.\\DISPLAY1");
    // The apply call passes a null device, which is recorded as an empty name.
    EXPECT_EQ(changes[3].device, u"");
    // All three have 1920 subtracted: 1920 becomes 0, 0 becomes -1920 and -1920 becomes -3840.
    EXPECT_EQ(system[1].setup.x, 0);
    EXPECT_EQ(system[0].setup.x, -1920);
    EXPECT_EQ(system[2].setup.x, -3840);
    // The virtual screen follows the moved monitors: the rectangles start again at zero.
    EXPECT_EQ(win32::GetSystemMetrics(win32::SM_XVIRTUALSCREEN), -3840);
    const auto screens = DisplayTools::GetScreenConfigs();
    ASSERT_EQ(screens.size(), 3u);
    // Relative to the new left edge, -1920 + 3840 = 1920. The screens look as they did before the
    // move, since only the origin changed.
    EXPECT_EQ(screens[0].localRect, (Rect{1920, 0, 1920, 1080}));
    EXPECT_EQ(screens[1].localRect, (Rect{3840, 0, 1920, 1080}));
    EXPECT_EQ(screens[2].localRect, (Rect{0, 0, 1920, 1080}));
  }

  // Already primary on a newer build: nothing changes.
  test::ScopedLogCapture capture;
  // The message is logged at Debug level, so the component is set to that level first.
  Logger::Instance()->ApplyRegexRules({{std::regex("disptools"), Logger::Debug}});
  // Relies on the loop's last pass, which left DISPLAY2 as the primary.
  const size_t before = win32::sim::DisplaySettingsChanges().size();
  EXPECT_TRUE(DisplayTools::SetPrimaryMonitor(second, OSVersionInfo{10, 0, 26100, "", false}));
  EXPECT_TRUE(ChangesSince(before).empty());
  EXPECT_TRUE(
      capture->Contains("Monitor \\\\.\\DISPLAY2 is already the primary monitor", "disptools"));
}

TEST_F(DisplayToolsTest, FailedChangesAreLoggedAndAnsweredFalse) {
  win32::sim::SetMonitors({Physical(0, 0, true), Physical(1920, 0)});
  test::ScopedLogCapture capture;
  const std::u16string second = u"\\\\.\\DISPLAY2";
  EXPECT_FALSE(DisplayTools::SetPrimaryMonitorWithPositions(u"\\\\.\\DISPLAY7"));
  EXPECT_TRUE(capture->Contains("Monitor \\\\.\\DISPLAY7 not found", "disptools"));

  // 0xFFFFFFFF is -1 as a signed result. Build 19045 takes the single-call route, whose log prints
  // the code as hex.
  win32::sim::FailNext("ChangeDisplaySettingsExW", 0xFFFFFFFF);
  EXPECT_FALSE(DisplayTools::SetPrimaryMonitor(second, OSVersionInfo{10, 0, 19045, "", false}));
  EXPECT_TRUE(capture->Contains(
      "SetPrimarytMonitor: ChangeDisplaySettingsEx failed: ffffffff for: \\\\.\\DISPLAY2",
      "disptools"));

  // The first display that cannot be placed ends it: nothing staged is applied.
  const size_t before = win32::sim::DisplaySettingsChanges().size();
  // 0xFFFFFFFE is -2; the route with positions logs its result as a signed decimal.
  win32::sim::FailNext("ChangeDisplaySettingsExW", 0xFFFFFFFE);
  EXPECT_FALSE(DisplayTools::SetPrimaryMonitorWithPositions(second));
  EXPECT_TRUE(capture->Contains("Failed to position \\\\.\\DISPLAY2 (res=-2)", "disptools"));
  // The one entry is the failed attempt itself: DISPLAY1 was not staged and no apply call
  // followed.
  EXPECT_EQ(ChangesSince(before).size(), 1u);
  EXPECT_TRUE(win32::sim::DisplaySystem()[0].setup.primary);

  // Disconnecting detaches the display at once.
  EXPECT_TRUE(DisplayTools::DisconnectDisplay(second));
  const auto changes = win32::sim::DisplaySettingsChanges();
  EXPECT_EQ(changes.back().fields, win32::DM_POSITION | win32::DM_PELSWIDTH | win32::DM_PELSHEIGHT);
  // Zero width together with the width field is what detaches the display.
  EXPECT_EQ(changes.back().width, 0u);
  EXPECT_EQ(win32::sim::DisplaySystem().size(), 1u);
  // The display is already gone, so a second disconnect is refused with -5, shown as fffffffb in
  // the log.
  EXPECT_FALSE(DisplayTools::DisconnectDisplay(second));
  EXPECT_TRUE(
      capture->Contains("ChangeDisplaySettingsEx failed: Disconnect: fffffffb - "
                        "\\\\.\\DISPLAY2",
                        "disptools"));
}

// What record writes and device closes do to the driver's monitors is tested on the installed
// driver itself (DriverProcess.RecordWritesPlugReplugAndUnplugTheDriversMonitors,
// DriverProcess.OnlyTheDriversOwnDeviceUnloadsIt).

}  // namespace
}  // namespace zarn
