/*
 * Installs the virtual speaker on simulated devices, audio endpoints and COM, and checks the
 * resulting defaults, the waits, the log lines and the COM balance. The wait callback plays the
 * part of Windows: when the install calls it, it records the time asked for and makes the speaker
 * the default of chosen roles. Whether the old defaults come back then shows if the restore ran
 * after the wait. Failures are injected by call name to follow the paths where COM or the policy
 * object is missing.
 */
#include "zarn/connect/app/VirtualSpeakerInstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "win32/AudioSim.h"
#include "win32/ComSim.h"
#include "win32/DevicesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// The hardware id in the Standard.NTamd64 section must agree with kVirtualSpeakerHardwareId, which
// the install passes along with this INF.
constexpr char kSpeakerInf[] =
    "[Version]\r\n"
    "Signature=\"$WINDOWS NT$\"\r\n"
    "Class=MEDIA\r\n"
    "ClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\r\n"
    "Provider=%Maker%\r\n"
    "\r\n"
    "[Standard.NTamd64]\r\n"
    "%DeviceName% = Install, root\\ZarnDesktopVirtualSpeaker\r\n"
    "\r\n"
    "[Strings]\r\n"
    "Maker=\"Zarn Desktop\"\r\n"
    "DeviceName=\"Zarn Virtual Speaker\"\r\n";

constexpr char kSpeaker[] = "{zarn-virtual-speaker}";

class VirtualSpeakerInstallTest : public ::testing::Test {
 protected:
  // Writes the INF and registers three render endpoints but no default, so a test that sets none
  // runs as a headless computer.
  VirtualSpeakerInstallTest() {
    const auto dir = root_.path() / "host" / "drivers" / "audio";
    std::filesystem::create_directories(dir);
    inf_ = (dir / "zarnaudio.inf").string();
    // Binary mode keeps the line ends as written; text mode on Windows would turn each \r\n into
    // \r\r\n.
    std::ofstream(inf_, std::ios::binary) << kSpeakerInf;
    win32::sim::SetAudioEndpoints({{"{speakers}", win32::eRender},
                                   {"{headset}", win32::eRender},
                                   {kSpeaker, win32::eRender}});
  }
  // Checked after each test, so the failure paths too must release their COM objects and handles.
  void TearDown() override {
    EXPECT_EQ(win32::sim::LiveObjects(), 0);
    EXPECT_TRUE(win32::sim::OpenHandles().empty());
  }

  // Windows makes the new device the default of every role a moment after it appears.
  std::function<void(uint32_t)> SpeakerTakesOver(std::vector<win32::ERole> roles) {
    // The roles are copied into the callback, but it also holds the fixture's pointer and must not
    // outlive the test.
    return [this, roles](uint32_t ms) {
      waits_.push_back(ms);
      for (auto role : roles) win32::sim::SetDefaultEndpoint(win32::eRender, role, kSpeaker);
    };
  }
  std::vector<std::string> Defaults() {
    std::vector<std::string> ids;
    for (auto role : {win32::eConsole, win32::eMultimedia, win32::eCommunications})
      ids.push_back(win32::sim::DefaultEndpoint(win32::eRender, role));
    return ids;
  }
  std::vector<std::string> Lines() { return log_->Messages("audiodrv"); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  std::string inf_;
  std::vector<uint32_t> waits_;
  // Taken before the test body runs; comparing with it later shows that each COM initialization
  // was matched.
  int balance_ = win32::sim::ComBalance();
};

TEST(VirtualSpeakerInfPathTest, DriverFolderBesideTheExecutable) {
  EXPECT_EQ(VirtualSpeakerInfPath("/opt/zarn/ZarnConnect"),
            "/opt/zarn/drivers/audio/zarnaudio.inf");
  EXPECT_EQ(VirtualSpeakerInfPath("ZarnConnect"), "/drivers/audio/zarnaudio.inf");
}

TEST_F(VirtualSpeakerInstallTest, ChangedRolesAreRestoredAfterTheWaitUnchangedOnesLeftAlone) {
  win32::sim::SetDefaultEndpoint(win32::eRender, win32::eConsole, "{speakers}");
  win32::sim::SetDefaultEndpoint(win32::eRender, win32::eMultimedia, "{speakers}");
  win32::sim::SetDefaultEndpoint(win32::eRender, win32::eCommunications, "{headset}");

  // The communications role is not taken over, so it needs no call; the count of 2 below confirms
  // that just the changed roles are set.
  ASSERT_TRUE(InstallVirtualSpeaker(inf_, SpeakerTakesOver({win32::eConsole, win32::eMultimedia})));
  EXPECT_EQ(waits_, std::vector<uint32_t>{2000});
  EXPECT_EQ(Defaults(), (std::vector<std::string>{"{speakers}", "{speakers}", "{headset}"}));
  EXPECT_EQ(win32::sim::Calls("IPolicyConfig::SetDefaultEndpoint").size(), 2u);
  ASSERT_EQ(win32::sim::Devices().size(), 1u);
  EXPECT_EQ(win32::sim::Devices()[0].hardwareIds,
            std::vector<std::string>{"root\\ZarnDesktopVirtualSpeaker"});
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Saved default audio endpoints before install",
                                               "Restored default endpoint for role 0",
                                               "Restored default endpoint for role 1"}));
  EXPECT_EQ(win32::sim::ComBalance(), balance_);
}

TEST_F(VirtualSpeakerInstallTest, HeadlessHostNeitherWaitsNorRestores) {
  // The callback would make the speaker the console default and record a wait, but with nothing
  // saved it must not be called.
  ASSERT_TRUE(InstallVirtualSpeaker(inf_, SpeakerTakesOver({win32::eConsole})));
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(win32::sim::Calls("IPolicyConfig::SetDefaultEndpoint").empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"No default render endpoint (headless system?)"});
  EXPECT_EQ(win32::sim::Devices().size(), 1u);
}

TEST_F(VirtualSpeakerInstallTest, FailedInstallReturnsFalseWithoutWaiting) {
  // With a default present, only the failed install can be the reason that no wait happens.
  win32::sim::SetDefaultEndpoint(win32::eRender, win32::eConsole, "{speakers}");
  EXPECT_FALSE(InstallVirtualSpeaker((root_.path() / "missing.inf").string(),
                                     SpeakerTakesOver({win32::eConsole})));
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(win32::sim::ComBalance(), balance_);
}

TEST_F(VirtualSpeakerInstallTest, ThreadAlreadyInASingleThreadedApartmentKeepsIt) {
  // This initialization makes the install's request for the multithreaded mode fail with
  // RPC_E_CHANGED_MODE.
  ASSERT_EQ(win32::CoInitializeEx(nullptr, win32::COINIT_APARTMENTTHREADED), win32::S_OK);
  win32::sim::SetDefaultEndpoint(win32::eRender, win32::eConsole, "{speakers}");
  ASSERT_TRUE(InstallVirtualSpeaker(inf_, SpeakerTakesOver({win32::eConsole})));
  EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, win32::eConsole), "{speakers}");
  // Checked before the test's own CoUninitialize below, so a recorded call could only come from
  // the install.
  EXPECT_TRUE(win32::sim::Calls("CoUninitialize").empty());
  win32::CoUninitialize();
  EXPECT_EQ(win32::sim::ComBalance(), balance_);
}

TEST_F(VirtualSpeakerInstallTest, ComOrPolicyFailuresStillInstallTheDriver) {
  win32::sim::SetDefaultEndpoint(win32::eRender, win32::eConsole, "{speakers}");
  // Without COM the defaults cannot be read, so there is no wait and no restore, yet the driver is
  // still installed.
  win32::sim::FailNext("CoInitializeEx", static_cast<uint32_t>(win32::E_OUTOFMEMORY));
  ASSERT_TRUE(InstallVirtualSpeaker(inf_, SpeakerTakesOver({win32::eConsole})));
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(Lines(), std::vector<std::string>{"COM init failed: 0x8007000e"});

  // The second half compares the whole log again, so the lines of the first must go.
  log_->Clear();
  // The subject limits the failure to the policy object. The enumerator still works, so the
  // defaults are saved and the wait takes place before the restore gives up.
  win32::sim::FailNext("CoCreateInstance", static_cast<uint32_t>(win32::REGDB_E_CLASSNOTREG),
                       {.subject = "PolicyConfig"});
  ASSERT_TRUE(InstallVirtualSpeaker(inf_, SpeakerTakesOver({win32::eConsole})));
  EXPECT_EQ(waits_, std::vector<uint32_t>{2000});
  // With no policy object to set it back, the speaker keeps the role it took during the wait.
  EXPECT_EQ(win32::sim::DefaultEndpoint(win32::eRender, win32::eConsole), kSpeaker);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Saved default audio endpoints before install",
                                               "Failed to create IPolicyConfig: 0x80040154"}));
  EXPECT_EQ(win32::sim::ComBalance(), balance_);
}

}  // namespace
}  // namespace zarn
