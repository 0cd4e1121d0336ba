#include "zarn/display/tools/DisplayTools.h"

#include <gtest/gtest.h>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

class DisplayToolsTest : public ::testing::Test {
 protected:
  win32::sim::ScopedSimRoot root_;
};

TEST_F(DisplayToolsTest, PhysicalMonitorsCountAndVirtualOnesCarryTheirDriverIndex) {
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
  EXPECT_EQ(monitors[3].id, "2");
  EXPECT_EQ(monitors[3].currentMode.dmPelsWidth, 800u);
  EXPECT_TRUE(DisplayTools::IsVirtualDisplayMonitor(monitors[2].monitor));
  EXPECT_FALSE(DisplayTools::IsVirtualDisplayMonitor(monitors[1].monitor));
  EXPECT_FALSE(DisplayTools::IsVirtualDisplayMonitor(nullptr));

  ScreenConfig wanted;
  wanted.id = "vd.4";
  EXPECT_EQ(DisplayTools::FindMonitorHandle(log, wanted), monitors[2].monitor);
  wanted.id = "vd.5";
  EXPECT_EQ(DisplayTools::FindMonitorHandle(log, wanted), nullptr);

  // Rectangles relative to the virtual screen's top-left corner (-1280, -200).
  const auto screens = DisplayTools::GetScreenConfigs();
  ASSERT_EQ(screens.size(), 4u);
  EXPECT_EQ(screens[0].localRect, (Rect{0, 200, 1280, 1024}));
  EXPECT_EQ(screens[1].capRect, (Rect{1280, 200, 1920, 1080}));
  EXPECT_TRUE(screens[1].primary);
  EXPECT_EQ(screens[2].id, "vd.4");
  EXPECT_TRUE(screens[2].isVirtual);
  EXPECT_EQ(screens[2].localRect, (Rect{3200, 0, 2560, 1440}));
  EXPECT_EQ(screens[2].numPixels, (Size{2560, 1440}));
  EXPECT_EQ(screens[2].refreshRate, 144);
  EXPECT_EQ(screens[0].refreshRate, 75);
}

TEST_F(DisplayToolsTest, AFailedEnumerationIsLoggedAndAnswersNothing) {
  test::ScopedLogCapture capture;
  const auto log = Logger::Instance()->CreateComponent("test", {});
  win32::sim::FailNext("EnumDisplayMonitors", win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DisplayTools::EnumerateMonitors(log).empty());
  EXPECT_TRUE(capture->Contains("EnumDisplayMonitors failed: 0x5", "test"));
}

}  // namespace
}  // namespace zarn
