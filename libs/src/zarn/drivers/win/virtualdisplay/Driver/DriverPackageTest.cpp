// The driver package as the host's install step finds it beside the host program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "win32/DevicesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/platform/win/core/DriverSetup.h"

namespace {

// The path comes from the build, so the tests use the package as it was built and not a copy.
constexpr const char* kInf = ZARN_VIRTUAL_MONITOR_DRIVER_INF;

// Takes one package through its whole life in the driver store. Publishing gives it a store name,
// the device name then leads to that name, and deleting by that name removes both the INF and the
// record of its source folder.
TEST(DriverPackage, TheBuiltInfIsPublishedFoundByItsDeviceNameAndDeleted) {
  win32::sim::ScopedSimRoot root;
  zarn::test::ScopedLogCapture log;
  EXPECT_TRUE(std::string(kInf).ends_with("/drivers/graphics/zarnvirtualmonitordriver.inf"));
  EXPECT_TRUE(std::string(ZARN_VIRTUAL_MONITOR_DRIVER)
                  .ends_with("/drivers/graphics/ZarnVirtualMonitorDriver.dll"));
  EXPECT_EQ(zarn::GetInfDeviceName(zarn::Utf8ToWide(kInf)), u"Zarn Desktop Virtual Monitor");

  ASSERT_TRUE(zarn::PnputilAddDriver(kInf));
  // The simulated root starts empty, so the first published package gets number 0.
  EXPECT_EQ(win32::sim::PublishedInfs(), std::vector<std::string>{"oem0.inf"});
  EXPECT_EQ(zarn::FindPublishedInfByDeviceName("Zarn Desktop Virtual Monitor"), "oem0.inf");
  // The store knows the module that serves the device from the folder the package came from.
  const auto store = win32::sim::Root() / "Windows" / "INF";
  EXPECT_TRUE(std::filesystem::exists(store / "oem0.inf.source"));
  ASSERT_TRUE(zarn::PnputilDeleteDriver("oem0.inf"));
  EXPECT_TRUE(win32::sim::PublishedInfs().empty());
  EXPECT_FALSE(std::filesystem::exists(store / "oem0.inf.source"));
  EXPECT_EQ(zarn::FindPublishedInfByDeviceName("Zarn Desktop Virtual Monitor"), "");
}

TEST(DriverPackage, TheInfInstallsForTheSoftwareDevicesHardwareId) {
  win32::sim::ScopedSimRoot root;
  zarn::test::ScopedLogCapture log;
  // Nothing is published beforehand: this one call has to publish the INF, create the device for
  // the hardware id and bind the two, which the single device with oem0.inf shows.
  ASSERT_TRUE(zarn::InstallOrUpdateDeviceDriver(kInf, "ZarnVirtualMonitors"));
  const auto devices = win32::sim::Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].className, "Display");
  EXPECT_EQ(devices[0].classGuid, "{4d36e968-e325-11ce-bfc1-08002be10318}");
  EXPECT_EQ(devices[0].driverInf, "oem0.inf");
}

}  // namespace
