/*
 * Runs the install and uninstall tasks against simulated devices, firewall rules and processes.
 * The fixture writes driver INF files under the simulation root and fills a context with a
 * recording display setup and a counting speaker installer. Tests then compare the captured log,
 * the simulated devices and the recorded calls with what each task should leave behind. One test
 * swaps in the real display setup to follow its driver package from staging to removal.
 */
#include "zarn/connect/app/InstallTasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "win32/DevicesSim.h"
#include "win32/FirewallSim.h"
#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/connect/app/VirtualSpeakerInstall.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/platform/win/core/DriverSetup.h"

namespace zarn {
namespace {

// Builds a small INF with CRLF line ends. The hardware ID also serves as the DeviceName string, so
// a test that needs another device name must replace it in the returned text.
std::string Inf(const std::string& className, const std::string& classGuid,
                const std::string& hardwareId) {
  return "[Version]\r\n"
         "Signature=\"$WINDOWS NT$\"\r\n"
         "Class=" +
         className + "\r\nClassGuid=" + classGuid +
         "\r\nProvider=%Maker%\r\n\r\n[Standard.NTamd64]\r\n%DeviceName% = Install, " + hardwareId +
         "\r\n\r\n[Strings]\r\nMaker=\"Zarn Desktop\"\r\nDeviceName=\"" + hardwareId + "\"\r\n";
}

// Notes each call in order and reports success without touching the INF path it is given, so the
// fixture needs no display INF on disk.
class RecordingDisplaySetup : public VirtualDisplayDriverSetup {
 public:
  bool StageDriver(const std::string& infPath) override {
    calls.push_back("stage " + infPath);
    return true;
  }
  bool UninstallDriver() override {
    calls.push_back("uninstall");
    return true;
  }
  std::vector<std::string> calls;
};

class InstallTasksTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so root_ can supply the folder. The context
  // keeps pointers to display_ and to the fixture itself, both of which live as long as context_
  // is used.
  InstallTasksTest() {
    const auto host = root_.path() / "host";
    executable_ = (host / "ZarnConnect").string();
    Write(host / "drivers" / "hid" / "zarnvms.inf",
          Inf("HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}", "root\\zarnvms"));
    Write(host / "drivers" / "usb" / "ZarnUsbUde.inf",
          Inf("USB", "{36fc9e60-c465-11cf-8056-444553540000}", "root\\ZarnUsbUde"));
    context_.executablePath = executable_;
    context_.display = &display_;
    context_.installSpeaker = [this] {
      ++speakerInstalls_;
      return true;
    };
  }

  static void Write(const std::filesystem::path& path, const std::string& text) {
    // An ofstream does not create missing folders, so they must exist before the file is opened.
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the "\r\n" pairs as written, where text mode on Windows would expand them.
    // The temporary stream closes at the end of the statement, so the file is complete when Write
    // returns.
    std::ofstream(path, std::ios::binary) << text;
  }

  static bool HasDevice(const std::string& hardwareId) {
    for (const auto& device : win32::sim::Devices()) {
      // The comparison is exact, including case, so IDs that differ only in case count as
      // different here.
      if (std::find(device.hardwareIds.begin(), device.hardwareIds.end(), hardwareId) !=
          device.hardwareIds.end())
        return true;
    }
    return false;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("installtest", {});
  std::string executable_;
  RecordingDisplaySetup display_;
  InstallTaskContext context_;
  int speakerInstalls_ = 0;
};

TEST_F(InstallTasksTest, DriverPathsBesideTheExecutable) {
  EXPECT_EQ(GetVirtualDisplayDriverInfPath("/opt/zarn/ZarnConnect"),
            "/opt/zarn/drivers/graphics/zarnvirtualmonitordriver.inf");
  EXPECT_EQ(GetVirtualMouseDriverInfPath("/opt/zarn/ZarnConnect"),
            "/opt/zarn/drivers/hid/zarnvms.inf");
  // Without a separator the folder is empty and the path begins at the separator.
  EXPECT_EQ(GetUsbDriverInfPath("ZarnConnect"), "/drivers/usb/ZarnUsbUde.inf");
}

TEST_F(InstallTasksTest, ConnectCodeOfThePostInstallValue) {
  // In the first row the value splits into "x", "CCab c d" and "y". Only the middle part has the
  // prefix, leaving "ab c d" and then "abcd".
  const std::pair<const char*, const char*> cases[] = {
      {"x.CCab c d.y", "abcd"},  // spaces removed
      {"CC111.z.CC222", "222"},  // the last one wins
      {"x.y", ""},
      {"CC   ", ""},
      {"xCC1.cc2", ""},  // only parts that begin with "CC"
      {"", ""},
  };
  for (const auto& [value, code] : cases)
    EXPECT_EQ(ConnectCodeFromPostInstallValue(value), code) << value;
}

TEST_F(InstallTasksTest, DriversByOsVersion) {
  struct Case {
    int32_t major;
    int32_t build;
    bool usb;
    bool audio;
  };
  // The rows sit on both sides of the two thresholds, and the last shows that a later major
  // version passes with a low build number. Keep them in this order: simulated devices carry over
  // from row to row, so a row expecting no USB device must come before the first that installs
  // one.
  const Case cases[] = {
      {10, 19044, false, false},
      {10, 19045, false, true},
      {10, 22000, true, true},
      {11, 100, true, true},
  };
  for (const Case& c : cases) {
    const std::string version = std::to_string(c.major) + ".0." + std::to_string(c.build);
    SCOPED_TRACE(version);
    // Messages and the speaker count from the previous row would otherwise satisfy or spoil the
    // checks of this one.
    capture_->Clear();
    speakerInstalls_ = 0;
    context_.os = OSVersionInfo{c.major, 0, c.build, "", false};
    RunPostInstallDriverTasks(*log_, context_);
    EXPECT_TRUE(capture_->Contains("Verified OS Version: " + version));
    EXPECT_EQ(capture_->Contains("Skipping usb driver install"), !c.usb);
    EXPECT_EQ(capture_->Contains("Installing USB driver"), c.usb);
    EXPECT_EQ(HasDevice("root\\ZarnUsbUde"), c.usb);
    EXPECT_EQ(capture_->Contains("Skipping audio driver install"), !c.audio);
    EXPECT_EQ(speakerInstalls_, c.audio ? 1 : 0);
    EXPECT_TRUE(HasDevice("root\\zarnvms"));
  }
  // Every run rewrote the two firewall rules by name.
  EXPECT_EQ(win32::sim::FirewallRules().size(), 2u);
  // Stops the test on an empty list, as calling front() on one is undefined.
  ASSERT_FALSE(display_.calls.empty());
  EXPECT_EQ(display_.calls.front(), "stage " + (root_.path() / "host" / "drivers" / "graphics" /
                                                "zarnvirtualmonitordriver.inf")
                                                   .string());
}

TEST_F(InstallTasksTest, PreUninstallRemovesTheDevicesAndCompletesWithoutAUsbDevice) {
  // Devices are added directly, without an install run. There is deliberately no USB device, so
  // the task has to get past that step to reach the speaker.
  win32::sim::AddDevice({"ROOT\\HIDCLASS\\0000", {"root\\zarnvms"}, "", "HIDClass", ""});
  win32::sim::AddDevice(
      {"ROOT\\MEDIA\\0000", {"root\\ZarnDesktopVirtualSpeaker"}, "", "MEDIA", ""});
  RunPreUninstallTasks(*log_, context_);
  EXPECT_FALSE(HasDevice("root\\zarnvms"));
  EXPECT_FALSE(HasDevice("root\\ZarnDesktopVirtualSpeaker"));
  EXPECT_EQ(display_.calls, std::vector<std::string>{"uninstall"});
  const auto messages = capture_->Messages("installtest");
  // The whole log is compared in order. The USB line appears twice because RunPreUninstallTasks
  // logs it and then UninstallUsbDriver logs it again.
  const std::vector<std::string> expected = {
      "Starting pre-uninstall tasks (full uninstall)",
      "Uninstalling virtual display driver",
      "Uninstalling virtual mouse driver",
      "Uninstalling USB driver",
      "Uninstalling USB driver",
      "No USB driver found to uninstall",
      "Uninstalling audio driver",
      "Pre-uninstall tasks completed",
  };
  EXPECT_EQ(messages, expected);
}

// The real setup: installing stages the package beside the program and records the driver for
// the sessions; the full uninstall deletes the package again.
TEST_F(InstallTasksTest, TheVirtualDisplayDriverIsStagedOnInstallAndRemovedOnUninstall) {
  std::string inf = Inf("Display", "{4d36e968-e325-11ce-bfc1-08002be10318}", "ZarnVirtualMonitors");
  const std::string name = "DeviceName=\"ZarnVirtualMonitors\"";
  // The search text includes the key and quotes, so only the entry in [Strings] changes and the
  // hardware ID in the model line stays. The new name is the one the published INF is looked up by
  // below.
  inf.replace(inf.find(name), name.size(), "DeviceName=\"Zarn Desktop Virtual Monitor\"");
  Write(root_.path() / "host" / "drivers" / "graphics" / "zarnvirtualmonitordriver.inf", inf);
  const auto setup = MakeVirtualDisplayDriverSetup();
  context_.display = setup.get();
  context_.os = OSVersionInfo{10, 0, 22000, "", false};
  // Sets the starting point: the 8 displays seen later must come from the install run.
  ASSERT_EQ(VirtualDisplayManagerWin::MaxVirtualDisplays(), 0);

  RunPostInstallDriverTasks(*log_, context_);
  EXPECT_FALSE(FindPublishedInfByDeviceName("Zarn Desktop Virtual Monitor").empty());
  EXPECT_EQ(VirtualDisplayManagerWin::MaxVirtualDisplays(), 8);
  EXPECT_FALSE(capture_->Contains("not available in this build"));

  RunPreUninstallTasks(*log_, context_);
  EXPECT_TRUE(FindPublishedInfByDeviceName("Zarn Desktop Virtual Monitor").empty());
}

TEST_F(InstallTasksTest, UninstallUsbDriverResult) {
  // With no device present the result is false, although nothing failed.
  EXPECT_FALSE(UninstallUsbDriver(*log_));
  win32::sim::AddDevice({"ROOT\\USB\\0000", {"root\\ZarnUsbUde"}, "", "USB", ""});
  // The same ID in capitals must be found by the uninstall too. HasDevice is case-sensitive, so
  // each spelling gets its own check afterwards.
  win32::sim::AddDevice({"ROOT\\USB\\0001", {"ROOT\\ZARNUSBUDE"}, "", "USB", ""});
  EXPECT_TRUE(UninstallUsbDriver(*log_));
  EXPECT_FALSE(HasDevice("root\\ZarnUsbUde"));
  EXPECT_FALSE(HasDevice("ROOT\\ZARNUSBUDE"));
}

TEST_F(InstallTasksTest, LegacyUninstallStartsItsThreeProgramsWithoutWaiting) {
  // Launches are counted from here, so those made earlier do not shift the indexes.
  const size_t before = win32::sim::LaunchedProcesses().size();
  RunUninstallLegacy(*log_);
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), before + 3);
  auto args = [&](size_t i) {
    const auto& a = launches[before + i].arguments;
    // Skips the first argument, leaving only those passed after the program.
    return std::vector<std::string>(a.begin() + 1, a.end());
  };
  EXPECT_TRUE(launches[before].program.ends_with("msiexec.exe"));
  EXPECT_EQ(args(0), (std::vector<std::string>{"/x", kLegacyProductCode, "/q"}));
  EXPECT_TRUE(launches[before + 1].program.ends_with("taskkill.exe"));
  EXPECT_EQ(args(1), (std::vector<std::string>{"/F", "/IM", "ZarnService.exe"}));
  EXPECT_EQ(args(2), (std::vector<std::string>{"/F", "/IM", "ZarnDesktop.exe"}));
  EXPECT_TRUE(capture_->Contains("Uninstalling Zarn Rezuziv Irizora Legacy"));
}

}  // namespace
}  // namespace zarn
