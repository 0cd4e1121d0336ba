#include "zarn/display/tools/RtcHeadlessFallbackWin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/DeviceNodesSim.h"
#include "win32/DevicesSim.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"

namespace zarn {
namespace {

constexpr const char* kMonitorClass = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kEngaged =
    "Headless host after grace period — engaging fallback virtual display";

// A present monitor in the setup list; `parent` empty leaves it without a device node, so
// whether it is virtual cannot be told.
void AddMonitor(const std::string& instanceId, const std::u16string& parent) {
  win32::sim::AddDevice({instanceId, {"MONITOR\\GENERIC"}, kMonitorClass, "Monitor", ""});
  if (parent.empty()) return;
  ASSERT_TRUE(win32::sim::AddDevNode(std::u16string(instanceId.begin(), instanceId.end()), parent,
                                     {u"MONITOR\\GENERIC"}));
}

class RtcHeadlessFallbackWinTest : public ::testing::Test {
 protected:
  RtcHeadlessFallbackWinTest() {
    // The display system's monitors are present monitors too: here only the listed ones are.
    win32::sim::SetMonitors({});
    EXPECT_TRUE(win32::sim::AddDevNode(kDriver, u"", {VirtualMonitorDevice::kHardwareId}));
    EXPECT_TRUE(win32::sim::AddDevNode(kGpu, u"", {u"PCI\\VEN_10DE&DEV_1"}));
  }
  RtcHeadlessFallbackWin::Server Server() {
    return {firstConnection_, allClosed_,
            [this](std::vector<VirtualDisplayMode> modes) { configs_.push_back(std::move(modes)); },
            [this](bool enabled) { enabled_.push_back(enabled); }};
  }
  // With a counted headless answer.
  std::unique_ptr<RtcHeadlessFallbackWin> Make(bool headless) {
    return std::make_unique<RtcHeadlessFallbackWin>(log_, &runner_, Server(), [this, headless] {
      ++checks_;
      return headless;
    });
  }

  static constexpr const char16_t* kDriver = u"SWD\\ZarnVirtualMonitors\\ZarnVirtualMonitors";
  static constexpr const char16_t* kGpu = u"PCI\\VEN_10DE&DEV_1\\3";
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("vdsrv", {});
  signals::signal<void()> firstConnection_;
  signals::signal<void()> allClosed_;
  std::vector<std::vector<VirtualDisplayMode>> configs_;
  std::vector<bool> enabled_;
  int checks_ = 0;
};

TEST_F(RtcHeadlessFallbackWinTest, InstallsOneFullHdModeAtConstruction) {
  auto fallback = Make(true);
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0], (std::vector<VirtualDisplayMode>{{1920, 1080, false, 60.0}}));
  EXPECT_TRUE(enabled_.empty());
  runner_.AdvanceMs(2000);
  EXPECT_EQ(checks_, 0);  // no connection, no check
}

TEST_F(RtcHeadlessFallbackWinTest, EngagesAfterTheGracePeriodAndDisengagesWhenAllClose) {
  auto fallback = Make(true);
  firstConnection_();
  runner_.AdvanceMs(499);
  EXPECT_EQ(checks_, 0);
  runner_.AdvanceMs(1);
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(enabled_, std::vector<bool>{true});
  EXPECT_EQ(logs_->Messages("vdsrv-fallback"), std::vector<std::string>{kEngaged});
  // Decided once per first connection.
  runner_.AdvanceMs(5000);
  EXPECT_EQ(checks_, 1);
  allClosed_();
  EXPECT_EQ(enabled_, (std::vector<bool>{true, false}));
  // A new first connection asks again.
  firstConnection_();
  runner_.AdvanceMs(500);
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(enabled_, (std::vector<bool>{true, false, true}));
}

TEST_F(RtcHeadlessFallbackWinTest, AConnectionClosingWithinTheGracePeriodLeavesNothing) {
  auto fallback = Make(true);
  firstConnection_();
  runner_.AdvanceMs(300);
  allClosed_();
  runner_.AdvanceMs(1000);
  EXPECT_EQ(checks_, 0);
  EXPECT_EQ(enabled_, std::vector<bool>{false});
  // Arriving again restarts the wait from then.
  firstConnection_();
  runner_.AdvanceMs(300);
  firstConnection_();  // a repeated first connection replaces the pending check
  runner_.AdvanceMs(499);
  EXPECT_EQ(checks_, 0);
  runner_.AdvanceMs(1);
  EXPECT_EQ(checks_, 1);
  // Destroyed with a check pending: it never runs.
  allClosed_();
  firstConnection_();
  fallback.reset();
  runner_.AdvanceMs(1000);
  EXPECT_EQ(checks_, 1);
  firstConnection_();  // disconnected
  runner_.AdvanceMs(1000);
  EXPECT_EQ(checks_, 1);
}

TEST_F(RtcHeadlessFallbackWinTest, NotHeadlessDoesNothing) {
  auto fallback = Make(false);
  firstConnection_();
  runner_.AdvanceMs(500);
  EXPECT_EQ(checks_, 1);
  EXPECT_TRUE(enabled_.empty());
  EXPECT_TRUE(logs_->Messages("vdsrv-fallback").empty());
}

TEST_F(RtcHeadlessFallbackWinTest, TheDefaultTestCountsMonitorsThatAreNotTheDriversAsReal) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::u16string>> monitors;  // instance id, parent node
    bool headless;
  } cases[] = {
      {"no monitor at all", {}, true},
      {"only the driver's",
       {{"DISPLAY\\ZVM0001\\1&UID257", kDriver}, {"DISPLAY\\ZVM0001\\2&UID258", kDriver}},
       true},
      {"one physical and two virtual",
       {{"DISPLAY\\DEL0001\\4&UID1", kGpu},
        {"DISPLAY\\ZVM0001\\1&UID257", kDriver},
        {"DISPLAY\\ZVM0001\\2&UID258", kDriver}},
       false},
      {"a monitor whose parent cannot be read", {{"DISPLAY\\UNKNOWN\\9", u""}}, false},
  };
  for (const Case& c : cases) {
    win32::sim::ScopedSimRoot root;
    win32::sim::SetMonitors({});
    ASSERT_TRUE(win32::sim::AddDevNode(kDriver, u"", {VirtualMonitorDevice::kHardwareId}));
    ASSERT_TRUE(win32::sim::AddDevNode(kGpu, u"", {u"PCI\\VEN_10DE&DEV_1"}));
    for (const auto& [id, parent] : c.monitors) AddMonitor(id, parent);
    EXPECT_EQ(RtcHeadlessFallbackWin::IsHeadlessHost(), c.headless) << c.name;
  }
  // A list that cannot be opened or read to its end: not headless.
  win32::sim::FailNext("SetupDiGetClassDevsW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RtcHeadlessFallbackWin::IsHeadlessHost());
  win32::sim::FailNext("SetupDiEnumDeviceInfo", win32::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(RtcHeadlessFallbackWin::IsHeadlessHost());
  EXPECT_TRUE(RtcHeadlessFallbackWin::IsHeadlessHost());  // nothing present here
}

// The monitors the display system shows are the present ones: a host with a screen is not
// headless, one whose only screen is the virtual monitor driver's is.
TEST_F(RtcHeadlessFallbackWinTest, TheDisplaySystemsMonitorsArePresentMonitors) {
  win32::sim::MonitorSetup physical;
  win32::sim::MonitorSetup driver;
  driver.virtualIndex = 0;
  win32::sim::SetMonitors({physical});
  EXPECT_FALSE(RtcHeadlessFallbackWin::IsHeadlessHost());
  win32::sim::SetMonitors({physical, driver});
  EXPECT_FALSE(RtcHeadlessFallbackWin::IsHeadlessHost());
  win32::sim::SetMonitors({driver});
  EXPECT_TRUE(RtcHeadlessFallbackWin::IsHeadlessHost());
}

TEST_F(RtcHeadlessFallbackWinTest, WithTheDefaultTestAHostOfVirtualMonitorsGetsTheFallback) {
  AddMonitor("DISPLAY\\ZVM0001\\1&UID257", kDriver);
  RtcHeadlessFallbackWin fallback(log_, &runner_, Server());
  firstConnection_();
  runner_.AdvanceMs(500);
  EXPECT_EQ(enabled_, std::vector<bool>{true});
}

}  // namespace
}  // namespace zarn
