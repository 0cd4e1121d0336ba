/*
 * Checks that the power status reads as mains without a battery until SetPowerStatus scripts
 * another, and that an injected failure comes back through GetLastError.
 */
#include <gtest/gtest.h>

#include "win32/PowerStatusSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

TEST(PowerStatusTest, MainsUntilScripted) {
  sim::ScopedSimRoot root;
  SYSTEM_POWER_STATUS status{};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(status.ACLineStatus, AC_LINE_ONLINE);
  EXPECT_EQ(status.BatteryFlag, 128);
  sim::SetPowerStatus({AC_LINE_OFFLINE, 1, 80, 0, 3600, 7200});
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(status.ACLineStatus, AC_LINE_OFFLINE);
  EXPECT_EQ(status.BatteryLifePercent, 80);
  EXPECT_EQ(status.BatteryFullLifeTime, 7200u);
  // The pointer below is valid, so the failure can come only from this injected fault.
  sim::FailNext("GetSystemPowerStatus", ERROR_GEN_FAILURE);
  EXPECT_FALSE(GetSystemPowerStatus(&status));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

}  // namespace
}  // namespace win32
