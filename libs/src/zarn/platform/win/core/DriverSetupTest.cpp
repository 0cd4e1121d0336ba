/*
 * Runs the driver setup functions against a simulated Windows that keeps devices, published INFs,
 * launched processes and open handles in a scoped root. The fixture writes small INF packages to
 * disk, and the tests then compare the simulated system's state and the captured "drvsetup" log
 * lines with what is expected. Failures are injected by API name to reach each error branch.
 * Several tests end by checking that no handle is left open. Steps within a test build on each
 * other, so their order matters.
 */
#include "zarn/platform/win/core/DriverSetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "win32/DevicesSim.h"
#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

constexpr const char* kDisplayId = "Root\\ZarnVirtualDisplay";
constexpr const char* kDisplayGuid = "{4d36e968-e325-11ce-bfc1-08002be10318}";

// Builds a minimal INF. The model line names the device through the %DeviceName% token, which
// [Strings] defines, and ties it to the hardware id. The comments in the text make the reader cope
// with them too.
std::string Inf(const std::string& deviceName, const std::string& hardwareId) {
  return "; a driver package\r\n"
         "[Version]\r\n"
         "Signature=\"$WINDOWS NT$\"\r\n"
         "Class=Display\r\n"
         "ClassGuid=" +
         std::string(kDisplayGuid) +
         "\r\n"
         "Provider=%Maker%\r\n"
         "\r\n"
         "[Standard.NTamd64]\r\n"
         "%DeviceName% = Install, " +
         hardwareId +
         "  ; the model\r\n"
         "\r\n"
         "[Strings]\r\n"
         "Maker=\"Zarn Desktop\"\r\n"
         "DeviceName=\"" +
         deviceName + "\"\r\n";
}

class DriverSetupTest : public ::testing::Test {
 protected:
  // Written in binary mode so that the line ends and any byte order mark reach the file unchanged.
  // Returns the full path.
  std::string WriteInf(const std::string& name, const std::string& content) {
    const auto dir = root_.path() / "drivers";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }

  std::vector<std::string> Lines() { return log_->Messages("drvsetup"); }

  // Must be declared before display_, whose initialiser calls WriteInf and so needs the root to
  // exist already.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  std::string display_ = WriteInf("zarndisplay.inf", Inf("Zarn Virtual Display", kDisplayId));
};

TEST_F(DriverSetupTest, FirstInstallCreatesOneRootDeviceLaterOnesOnlyUpdate) {
  ASSERT_TRUE(InstallOrUpdateDeviceDriver(display_, kDisplayId));
  auto devices = win32::sim::Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instanceId, "ROOT\\DISPLAY\\0000");
  EXPECT_EQ(devices[0].hardwareIds, std::vector<std::string>{kDisplayId});
  EXPECT_EQ(devices[0].className, "Display");
  EXPECT_EQ(devices[0].classGuid, kDisplayGuid);
  EXPECT_EQ(devices[0].driverInf, "oem0.inf");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "No existing device for Root\\ZarnVirtualDisplay, creating new device node",
                "Driver for Root\\ZarnVirtualDisplay installed/updated successfully"}));

  log_->Clear();
  // The same id in another case must find the existing node; a case-sensitive comparison would
  // create a second one.
  ASSERT_TRUE(InstallOrUpdateDeviceDriver(display_, "ROOT\\zarnvirtualdisplay"));
  EXPECT_EQ(win32::sim::Devices().size(), 1u);
  // The calls are counted over the whole test, so the one recorded belongs to the first install.
  EXPECT_EQ(win32::sim::Calls("SetupDiCreateDeviceInfoW").size(), 1u);
  EXPECT_TRUE(log_->Contains("Device ROOT\\zarnvirtualdisplay already exists, updating driver",
                             "drvsetup"));
  EXPECT_EQ(FindDevicesByHardwareId("root\\ZARNVIRTUALDISPLAY"),
            std::vector<std::string>{"ROOT\\DISPLAY\\0000"});
  EXPECT_TRUE(FindDevicesByHardwareId("Root\\Other").empty());

  // From here both entry points succeed but log the reboot warning in place of their success line,
  // hence the count of 2.
  win32::sim::SetRebootRequired(true);
  EXPECT_TRUE(InstallOrUpdateDeviceDriver(display_, kDisplayId));
  EXPECT_TRUE(UpdateExistingDevicesDriver(display_, kDisplayId));
  const auto lines = Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "Driver update for Root\\ZarnVirtualDisplay requires a reboot to take effect"),
      2);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(DriverSetupTest, EachFailingInstallStepIsLoggedAndEndsTheInstall) {
  struct Case {
    const char* api;
    const char* line;
  };
  const Case cases[] = {
      {"SetupDiGetINFClassW", "SetupDiGetINFClass failed d"},
      {"SetupDiCreateDeviceInfoList", "SetupDiCreateDeviceInfoList failed: d"},
      {"SetupDiCreateDeviceInfoW", "SetupDiCreateDeviceInfo failed: 13"},
      {"SetupDiSetDeviceRegistryPropertyW", "SetupDiSetDeviceRegistryProperty(HWID) failed: 13"},
      {"SetupDiCallClassInstaller", "SetupDiCallClassInstaller(DIF_REGISTERDEVICE) failed: 13"},
      {"UpdateDriverForPlugAndPlayDevicesW", "UpdateDriverForPlugAndPlayDevices failed: 13"},
  };
  for (const Case& c : cases) {
    // Each case fails one step with ERROR_INVALID_DATA, which is 13. Steps that log in hexadecimal
    // show it as d, the others as 13. The cases follow the order of the install, and the first
    // five stop before a node is registered, so each following case takes the creation path again.
    win32::sim::FailNext(c.api, win32::ERROR_INVALID_DATA);
    EXPECT_FALSE(InstallOrUpdateDeviceDriver(display_, kDisplayId)) << c.api;
    EXPECT_TRUE(log_->Contains(c.line, "drvsetup")) << c.api;
    EXPECT_TRUE(win32::sim::OpenHandles().empty()) << c.api;
  }
  // A node registered before the failing driver update stays.
  EXPECT_EQ(win32::sim::Devices().size(), 1u);

  // With 304 characters the name alone exceeds MAX_PATH, so no full path can be had and the
  // install stops at its first check.
  EXPECT_FALSE(InstallOrUpdateDeviceDriver(std::string(300, 'x') + ".inf", kDisplayId));
  EXPECT_TRUE(log_->Contains("Invalid INF path", "drvsetup"));
}

TEST_F(DriverSetupTest, UpdatingExistingDevicesOnly) {
  // No device has been added yet, so the call reports success without touching the driver API.
  EXPECT_TRUE(UpdateExistingDevicesDriver(display_, kDisplayId));
  EXPECT_TRUE(log_->Contains(
      "No existing device for Root\\ZarnVirtualDisplay, skipping driver update", "drvsetup"));
  EXPECT_TRUE(win32::sim::Calls("UpdateDriverForPlugAndPlayDevicesW").empty());

  // The wanted id is second in the list, so the search has to go on past the first string. The
  // empty last field means that no driver is installed yet.
  win32::sim::AddDevice(
      {"ROOT\\DISPLAY\\0007", {"Root\\Something", kDisplayId}, kDisplayGuid, "Display", ""});
  EXPECT_TRUE(UpdateExistingDevicesDriver(display_, kDisplayId));
  EXPECT_TRUE(
      log_->Contains("Updating driver on existing device Root\\ZarnVirtualDisplay", "drvsetup"));
  EXPECT_TRUE(
      log_->Contains("Driver for Root\\ZarnVirtualDisplay updated successfully", "drvsetup"));
  EXPECT_EQ(win32::sim::Devices()[0].driverInf, "oem0.inf");

  // The code is logged in decimal: ERROR_NO_DRIVER_SELECTED is 0xE0000203, or 3758096899.
  win32::sim::FailNext("UpdateDriverForPlugAndPlayDevicesW", win32::ERROR_NO_DRIVER_SELECTED);
  EXPECT_FALSE(UpdateExistingDevicesDriver(display_, kDisplayId));
  EXPECT_TRUE(log_->Contains(
      "UpdateDriverForPlugAndPlayDevices failed for Root\\ZarnVirtualDisplay: 3758096899",
      "drvsetup"));
  // The device is present now, so the path is checked and the overlong name is refused.
  EXPECT_FALSE(UpdateExistingDevicesDriver(std::string(300, 'x') + ".inf", kDisplayId));
  EXPECT_TRUE(log_->Contains("Invalid INF path for driver update", "drvsetup"));
  // An INF that does not name the device's id is refused.
  const std::string other = WriteInf("other.inf", Inf("Other", "Root\\Other"));
  EXPECT_FALSE(UpdateExistingDevicesDriver(other, kDisplayId));
}

TEST_F(DriverSetupTest, DevicesAreRemovedByInstanceId) {
  ASSERT_TRUE(InstallOrUpdateDeviceDriver(display_, kDisplayId));
  for (const auto& id : FindDevicesByHardwareId(kDisplayId)) EXPECT_TRUE(UninstallDevice(id));
  EXPECT_TRUE(win32::sim::Devices().empty());
  EXPECT_TRUE(log_->Contains("Uninstalling device: ROOT\\DISPLAY\\0000", "drvsetup"));
  EXPECT_TRUE(log_->Contains("Device ROOT\\DISPLAY\\0000 removed successfully", "drvsetup"));

  // The node is already gone, so opening it fails before any removal is tried; the error is logged
  // in hexadecimal.
  EXPECT_FALSE(UninstallDevice("ROOT\\DISPLAY\\0000"));
  EXPECT_TRUE(log_->Contains("SetupDiOpenDeviceInfo failed: e000020b", "drvsetup"));
  win32::sim::AddDevice({"ROOT\\DISPLAY\\0001", {kDisplayId}, kDisplayGuid, "Display", ""});
  // Opening the device and setting the parameters succeed, so the failure comes from the removal
  // request itself. ERROR_ACCESS_DENIED is 5 in either base.
  win32::sim::FailNext("SetupDiCallClassInstaller", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(UninstallDevice("ROOT\\DISPLAY\\0001"));
  EXPECT_TRUE(log_->Contains("SetupDiCallClassInstaller(DIF_REMOVE) failed: 5", "drvsetup"));
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(DriverSetupTest, PnputilRunsReportTheirExitCode) {
  EXPECT_TRUE(GetPnputilPath().ends_with("/Windows/System32/pnputil.exe"));
  ASSERT_TRUE(PnputilAddDriver(display_));
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, GetPnputilPath());
  // The recorded argument list starts with the program's own path, followed by the arguments
  // given.
  EXPECT_EQ(launches[0].arguments,
            (std::vector<std::string>{GetPnputilPath(), "/add-driver", display_}));
  EXPECT_EQ(launches[0].flags & win32::CREATE_NO_WINDOW, win32::CREATE_NO_WINDOW);
  EXPECT_EQ(win32::sim::PublishedInfs(), std::vector<std::string>{"oem0.inf"});

  // pnputil starts but ends with exit code 2 for the missing file, which is logged and turned into
  // false.
  EXPECT_FALSE(PnputilAddDriver(display_ + ".missing"));
  EXPECT_TRUE(log_->Contains("pnputil install failed: 2", "drvsetup"));
  ASSERT_TRUE(PnputilDeleteDriver("oem0.inf"));
  EXPECT_TRUE(win32::sim::PublishedInfs().empty());
  // The package was deleted just above, so a second deletion is a failure, not a silent success.
  EXPECT_FALSE(PnputilDeleteDriver("oem0.inf"));
  EXPECT_TRUE(log_->Contains("pnputil uninstall failed: 2", "drvsetup"));

  win32::sim::SetSystemProgram("pnputil.exe", [](const std::vector<std::string>&) { return 259; });
  EXPECT_FALSE(PnputilAddDriver(display_));
  EXPECT_TRUE(log_->Contains("pnputil install failed: 259", "drvsetup"));
  // A pnputil that cannot be started at all.
  log_->Clear();
  win32::sim::SetSystemProgram("pnputil.exe", nullptr);
  EXPECT_FALSE(PnputilAddDriver(display_));
  EXPECT_FALSE(PnputilDeleteDriver("oem0.inf"));
  // The wrappers log only nonzero exit codes, so a failed start shows in the return value alone.
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(DriverSetupTest, PublishedInfsAreFoundByTheirExactDeviceName) {
  const std::string speaker = WriteInf("speaker.inf", Inf("Zarn Virtual Speaker", "Root\\Speaker"));
  const std::string display2 = WriteInf("display2.inf", Inf("Zarn Virtual Display", "Root\\D2"));
  // Publishing numbers the packages in this order, so the two with the same device name become
  // oem0.inf and oem2.inf.
  for (const auto& inf : {display_, speaker, display2}) ASSERT_TRUE(PnputilAddDriver(inf));
  EXPECT_EQ(win32::sim::PublishedInfs(),
            (std::vector<std::string>{"oem0.inf", "oem1.inf", "oem2.inf"}));
  EXPECT_EQ(FindPublishedInfByDeviceName("Zarn Virtual Speaker"), "oem1.inf");
  // oem0.inf and oem2.inf both carry this name; the first in folder order wins.
  EXPECT_EQ(FindPublishedInfByDeviceName("Zarn Virtual Display"), "oem0.inf");
  // A different case, or only the start of a name, does not match.
  EXPECT_EQ(FindPublishedInfByDeviceName("zarn virtual display"), "");
  EXPECT_EQ(FindPublishedInfByDeviceName("Zarn Virtual"), "");
  // A bare name is looked up in the INF folder, here regardless of the case of the file name.
  EXPECT_EQ(GetInfDeviceName(u"OEM1.INF"), u"Zarn Virtual Speaker");

  // UTF-16 files with a byte order mark read as well.
  const std::u16string wide =
      Utf8ToWide(Inf("Zarn \xC3\x89"
                     "cran",
                     kDisplayId));
  // FF FE marks little-endian UTF-16. The text follows as the raw two-byte units of `wide`, hence
  // the size times 2.
  std::string bytes = "\xFF\xFE";
  bytes.append(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  EXPECT_EQ(GetInfDeviceName(Utf8ToWide(WriteInf("wide.inf", bytes))), u"Zarn \u00C9cran");

  EXPECT_EQ(GetInfDeviceName(u"missing.inf"), u"");
  EXPECT_TRUE(log_->Contains("SetupOpenInfFile failed: 2", "drvsetup"));
  // The [Strings] section exists but has no DeviceName line, so the file opens and the lookup
  // fails. The logged 3758096642 is 0xE0000102, SetupAPI's line-not-found error.
  const std::string nameless = WriteInf("nameless.inf", "[Version]\nSignature=x\n[Strings]\n");
  EXPECT_EQ(GetInfDeviceName(Utf8ToWide(nameless)), u"");
  EXPECT_TRUE(log_->Contains("Could not get strings/drivername: 3758096642", "drvsetup"));
  // The failed lookup must still have closed its INF, and the searches that stopped at a match
  // their find handles.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

}  // namespace
}  // namespace zarn
