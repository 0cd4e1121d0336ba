/*
 * Checks that the virtual-screen metrics follow the monitors of the current simulation root, while
 * the button and remote-session switches belong to the process and are cleared by Reset. The steps
 * build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "win32/DisplaySim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

TEST(DisplayMetricsTest, TheVirtualScreenBoundsEveryMonitorAndButtonsSwapPerProcess) {
  sim::ScopedSimRoot root;
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1920);  // one monitor when nobody set any
  sim::SetMonitors({{.x = 0, .y = 0, .width = 1920, .height = 1080, .primary = true},
                    {.x = -1280, .y = -200, .width = 1280, .height = 1024}});
  EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
  EXPECT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), -200);
  // From -1280 to 1920 is 3200 across.
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3200);
  // The second monitor ends at -200 + 1024 = 824, so the first sets the bottom: 1080 + 200 = 1280.
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1280);
  {
    sim::ScopedSimRoot other;  // another root's layout, not the one read before
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 1920);
    sim::SetMonitors({{.x = 0, .y = 0, .width = 800, .height = 600, .primary = true}});
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 800);
  }
  // The inner root has gone, and the outer layout is read again.
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3200);
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
  sim::SetMouseButtonsSwapped(true);
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 1);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
  sim::SetRemoteSession(true);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 1);
  sim::Reset();
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
  EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
}

}  // namespace
}  // namespace win32
