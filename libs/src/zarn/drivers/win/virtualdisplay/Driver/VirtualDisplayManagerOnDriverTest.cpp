// The virtual display manager with the installed driver: its lock, the driver package it stages
// and its screen layout passes over the monitors the driver, in a process of its own, makes of
// the manager's records; and the display server, whose viewers' requests reach the driver
// through it.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "win32/DevicesSim.h"
#include "win32/DisplaySim.h"
#include "win32/MessagesSim.h"
#include "win32/ProcessesSim.h"
#include "win32/RegistrySim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/display/server/RtcVirtualDisplayServer.h"
#include "zarn/display/server/testing/Viewers.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/InstalledDriver.h"

namespace zarn {
namespace {

using test::ManualClock;
using test::ManualRunner;

constexpr char16_t kConnectKey[] = u"HKLM\\Software\\Zarn Desktop\\Connect";
const std::vector<VirtualDisplayMode> kFullHd = {{1920, 1080, false, 60}};

// Two physical monitors side by side; the manager's displays come from the installed driver.
class VirtualDisplayManagerOnDriverTest : public ::testing::Test {
 protected:
  VirtualDisplayManagerOnDriverTest() {
    // The passes say what they do at DEBUG.
    Logger::Instance()->ApplyRegexRules({{std::regex("vdtest|vdisp"), Logger::Debug}});
    log_ = Logger::Instance()->CreateComponent("vdtest", {});
  }
  ~VirtualDisplayManagerOnDriverTest() override { Logger::Instance()->ApplyRegexRules({}); }

  void SetUp() override { ASSERT_TRUE(machine_.installed); }

  std::unique_ptr<VirtualDisplayManagerWin> MakeManager() {
    return std::make_unique<VirtualDisplayManagerWin>(log_, &runner_, nullptr);
  }

  // Runs the runner until nothing is due within the next `ms` milliseconds.
  void Settle(uint64_t ms = 1000) { runner_.AdvanceMs(ms); }

  // Waits (real time, 20 s at most) until the driver shows `count` monitors and this process's
  // windows have heard of it. The driver changes the display system from its own process; the
  // change must have reached the manager before the test moves its clock, or a late notice would
  // start a pass the test did not count on.
  bool DriverShows(size_t count) {
    for (int i = 0; i < 2000 && VirtualOnScreen() != count; ++i) usleep(10'000);
    return VirtualOnScreen() == count && win32::sim::AwaitDisplayChangeTold(20'000);
  }

  std::vector<win32::sim::MonitorState> Monitors() { return win32::sim::DisplaySystem(); }
  size_t VirtualOnScreen() {
    const auto m = Monitors();
    return static_cast<size_t>(std::count_if(
        m.begin(), m.end(), [](const auto& s) { return s.setup.virtualIndex.has_value(); }));
  }
  size_t Count(const std::string& text) {
    const auto lines = capture_->Messages();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  vdtest::InstalledDriver machine_{
      {{0, 0, 1920, 1080, true, 60, {}}, {1920, 0, 2560, 1440, false, 60, {}}}};
  test::ScopedLogCapture capture_;
  ManualClock clock_;
  ManualRunner runner_{clock_};
  LogComponentPtr log_;
};

TEST_F(VirtualDisplayManagerOnDriverTest,
       TheLockIsFreedOnlyOnceTheLastDisplayIsGoneAndTheScreensRestored) {
  auto manager = MakeManager();
  ASSERT_TRUE(manager->AcquireGlobalLock(nullptr));
  auto display = manager->CreateDisplay("", 0, kFullHd);
  runner_.AdvanceMs(100);
  ASSERT_TRUE(DriverShows(1));
  Settle();
  ASSERT_EQ(VirtualOnScreen(), 1u);
  ASSERT_EQ(Monitors().size(), 1u);  // the physical monitors are detached
  EXPECT_TRUE(manager->IsVirtualLayoutApplied());

  manager->ReleaseGlobalLock();
  EXPECT_TRUE(manager->HoldsGlobalLock());  // a display lives
  Settle();
  EXPECT_TRUE(manager->HoldsGlobalLock());

  display.reset();
  runner_.AdvanceMs(100);
  EXPECT_TRUE(capture_->Contains("Closing the virtual display device"));
  EXPECT_FALSE(manager->HasDevice());
  // Closing the device unloaded the driver, whose monitor went before the close returned.
  EXPECT_EQ(VirtualOnScreen(), 0u);
  ASSERT_TRUE(DriverShows(0));
  // The restoring pass runs before the lock goes.
  EXPECT_TRUE(manager->HoldsGlobalLock());
  EXPECT_FALSE(capture_->Contains("Releasing global virtual display lock"));
  Settle();
  EXPECT_FALSE(manager->HoldsGlobalLock());
  EXPECT_FALSE(manager->IsVirtualLayoutApplied());
  EXPECT_EQ(Count("Releasing global virtual display lock"), 1u);
  const auto monitors = Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_TRUE(monitors[0].setup.primary);
  EXPECT_EQ(monitors[0].device, u"\\\\.\\DISPLAY1");
  EXPECT_FALSE(manager->KeepsDisplayAwake());

  // Acquiring again clears a pending release.
  ASSERT_TRUE(manager->AcquireGlobalLock(nullptr));
  EXPECT_TRUE(manager->AcquireGlobalLock(nullptr));
  EXPECT_TRUE(manager->HoldsGlobalLock());
}

TEST_F(VirtualDisplayManagerOnDriverTest, TheBuiltDriverIsStagedFromBuild16299AndRemoved) {
  // The machine has the package published already: start from a clean store.
  ASSERT_TRUE(VirtualDisplayManagerWin::RemoveDriver());
  ASSERT_TRUE(win32::sim::PublishedInfs().empty());
  capture_->Clear();
  const std::string inf = ZARN_VIRTUAL_MONITOR_DRIVER_INF;

  EXPECT_EQ(VirtualDisplayManagerWin::MaxVirtualDisplays(), 0);  // no key
  EXPECT_FALSE(VirtualDisplayManagerWin::StageDriver(inf, OSVersionInfo{10, 0, 15063, "", false}));
  EXPECT_TRUE(win32::sim::PublishedInfs().empty());
  EXPECT_TRUE(capture_->Messages("virtdisp").empty());
  EXPECT_EQ(VirtualDisplayManagerWin::MaxVirtualDisplays(), 0);

  ASSERT_TRUE(VirtualDisplayManagerWin::StageDriver(inf, OSVersionInfo{10, 0, 16299, "", false}));
  EXPECT_EQ(win32::sim::PublishedInfs(), std::vector<std::string>{"oem0.inf"});
  EXPECT_EQ(
      capture_->Messages("virtdisp"),
      (std::vector<std::string>{
          "Staging virtual display driver from " + inf,
          "Updating virtual display driver on existing devices (hwid: ZarnVirtualMonitors)"}));
  EXPECT_EQ(VirtualDisplayManagerWin::MaxVirtualDisplays(), 8);

  const std::pair<uint32_t, int> values[] = {{1, 8}, {2, 0}, {0, 0}};
  for (const auto& [value, max] : values) {
    win32::sim::RegValue v{win32::REG_DWORD, std::vector<uint8_t>(4)};
    std::memcpy(v.data.data(), &value, 4);
    win32::sim::SetRegValue(kConnectKey, u"VirtualGraphicsDriverPresent", v);
    EXPECT_EQ(VirtualDisplayManagerWin::MaxVirtualDisplays(), max) << value;
  }

  ASSERT_TRUE(VirtualDisplayManagerWin::RemoveDriver());
  EXPECT_TRUE(win32::sim::PublishedInfs().empty());
  EXPECT_FALSE(VirtualDisplayManagerWin::RemoveDriver());  // nothing left to remove

  win32::sim::SetSystemProgram("pnputil.exe", [](const std::vector<std::string>&) { return 1; });
  EXPECT_FALSE(VirtualDisplayManagerWin::StageDriver(inf, OSVersionInfo{11, 0, 100, "", false}));
  EXPECT_TRUE(capture_->Contains("Failed to stage virtual display driver", "virtdisp"));
  win32::sim::SetSystemProgram("pnputil.exe", nullptr);
}

// ---- The layout pass over the driver's monitors ----

class ScreenLayoutTest : public VirtualDisplayManagerOnDriverTest {
 protected:
  // A manager holding the lock with the displays of `wireIds` published and on screen, before
  // any layout pass ran.
  void Publish(const std::vector<uint32_t>& wireIds) {
    manager_ = MakeManager();
    ASSERT_TRUE(manager_->AcquireGlobalLock(nullptr));
    for (uint32_t id : wireIds) displays_.push_back(manager_->CreateDisplay("", id, kFullHd));
    runner_.AdvanceMs(100);
    ASSERT_TRUE(DriverShows(wireIds.size()));
  }
  // The driver's display change reaches the manager's window from the message thread, which then
  // asks for a pass; on a busy machine that can come after the clock moved: keep moving it (20 s
  // of real time at most) until a pass has applied the virtual layout.
  bool SettleUntilApplied() {
    for (int i = 0; i < 2000; ++i) {
      Settle();
      if (manager_->IsVirtualLayoutApplied()) return true;
      usleep(10'000);
    }
    return false;
  }
  const win32::sim::MonitorState* Virtual(uint32_t index) {
    monitors_ = Monitors();
    for (const auto& m : monitors_)
      if (m.setup.virtualIndex == index) return &m;
    return nullptr;
  }

  std::unique_ptr<VirtualDisplayManagerWin> manager_;
  std::vector<std::shared_ptr<VirtualDisplay>> displays_;
  std::vector<win32::sim::MonitorState> monitors_;
};

TEST_F(ScreenLayoutTest, TheFirstVirtualMonitorReplacesThePhysicalOnesThenAPassConfirms) {
  Publish({0});
  EXPECT_TRUE(manager_->ApplyScreenLayout());
  auto monitors = Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].setup.virtualIndex, 0u);
  EXPECT_TRUE(monitors[0].setup.primary);
  EXPECT_EQ(monitors[0].setup.x, 0);
  EXPECT_EQ(monitors[0].setup.y, 0);
  EXPECT_EQ(win32::sim::DetachedMonitors().size(), 2u);
  EXPECT_TRUE(capture_->Contains("Disabling monitor: \\\\.\\DISPLAY1"));
  EXPECT_TRUE(capture_->Contains("Disabling monitor: \\\\.\\DISPLAY2"));

  EXPECT_FALSE(manager_->ApplyScreenLayout());  // stores the keys
  const size_t changes = win32::sim::DisplaySettingsChanges().size();
  const size_t configs = win32::sim::DisplayConfigChanges().size();
  EXPECT_FALSE(manager_->ApplyScreenLayout());
  EXPECT_EQ(win32::sim::DisplaySettingsChanges().size(), changes);
  EXPECT_EQ(win32::sim::DisplayConfigChanges().size(), configs);
}

TEST_F(ScreenLayoutTest, TheLowestWireIdIsPrimaryAtTheOrigin) {
  Publish({3, 1});
  Settle();
  const auto* one = Virtual(1);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->setup.primary);
  EXPECT_EQ(one->setup.x, 0);
  EXPECT_EQ(one->setup.y, 0);
  const auto* three = Virtual(3);
  ASSERT_NE(three, nullptr);
  EXPECT_FALSE(three->setup.primary);
  EXPECT_EQ(Monitors().size(), 2u);
  EXPECT_GE(Count("Setting monitor position: "), 2u);
  EXPECT_GE(Count("Virtual displays were reconfigured"), 1u);
}

TEST_F(ScreenLayoutTest, AMonitorWithoutACurrentModeIsSizedByItsRectangle) {
  Publish({0});
  const auto device = win32::sim::DisplaySystem().back().device;
  win32::sim::FailNext("EnumDisplaySettingsW", win32::ERROR_GEN_FAILURE,
                       {1, std::string(device.begin(), device.end())});
  manager_->ApplyScreenLayout();
  EXPECT_TRUE(capture_->Contains("Using monitor rect fallback for: " +
                                 std::string(device.begin(), device.end())));
}

TEST_F(ScreenLayoutTest, AMonitorThatWillNotDetachMakesThePassRunAgain) {
  Publish({0});
  win32::sim::FailNext("ChangeDisplaySettingsExW", 0xFFFFFFFF, {1, "\\\\.\\DISPLAY2"});
  EXPECT_FALSE(manager_->ApplyScreenLayout());
  EXPECT_TRUE(capture_->Contains("Could not disable: \\\\.\\DISPLAY2"));
  EXPECT_TRUE(capture_->Contains("Retrying apply due to error"));
  // The pass asked for another one, 50 ms on, which finishes the job.
  const size_t passes = Count("Firing virtual display reconfiguration");
  runner_.AdvanceMs(50);
  EXPECT_GT(Count("Firing virtual display reconfiguration"), passes);
  Settle();
  EXPECT_EQ(Monitors().size(), 1u);
  EXPECT_EQ(win32::sim::DetachedMonitors().size(), 2u);
}

TEST_F(ScreenLayoutTest, AFailingRestoreIsRetriedSixTimesFiveSecondsApartThenWaits) {
  Publish({0});
  ASSERT_TRUE(SettleUntilApplied());
  win32::sim::FailAlways("ChangeDisplaySettingsExW", 0xFFFFFFFF);
  displays_.clear();
  runner_.AdvanceMs(100);  // the record without the display
  ASSERT_TRUE(DriverShows(0));
  runner_.AdvanceMs(50);  // the pass
  const std::string retry = "Restoring physical displays failed (attempt ";
  EXPECT_EQ(Count(retry), 1u);
  for (size_t n = 2; n <= 6; ++n) {
    runner_.AdvanceMs(4999);
    EXPECT_EQ(Count(retry), n - 1);
    runner_.AdvanceMs(1);
    EXPECT_EQ(Count(retry), n);
  }
  EXPECT_TRUE(capture_->Contains("Restoring physical displays failed (attempt 6), retrying"));
  runner_.AdvanceMs(5000);
  EXPECT_EQ(
      Count("Could not restore physical displays after 7 attempts; waiting for a display change"),
      1u);
  runner_.AdvanceMs(60'000);
  EXPECT_EQ(Count(retry), 6u);
  EXPECT_EQ(Count("Could not restore physical displays after"), 1u);
  EXPECT_FALSE(runner_.HasPending());
  EXPECT_TRUE(manager_->IsVirtualLayoutApplied());

  // The next display change runs a pass again, which now succeeds.
  win32::sim::ClearFaults();
  win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, 0);
  Settle();
  EXPECT_FALSE(manager_->IsVirtualLayoutApplied());
  EXPECT_EQ(win32::sim::DetachedMonitors().size(), 0u);
}

TEST_F(ScreenLayoutTest, StoppingWithTheVirtualLayoutAppliedBringsThePhysicalMonitorsBack) {
  Publish({0, 1});
  Settle();
  ASSERT_EQ(Monitors().size(), 2u);
  ASSERT_EQ(VirtualOnScreen(), 2u);
  manager_.reset();  // the displays themselves are still held
  const auto monitors = Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(VirtualOnScreen(), 0u);
  EXPECT_TRUE(monitors[0].setup.primary);
  EXPECT_EQ(monitors[0].setup.width, 1920);
  EXPECT_EQ(monitors[1].setup.width, 2560);
  EXPECT_EQ(Count("Restoring physical displays on shutdown"), 1u);
  displays_.clear();
}

// A machine whose only monitor cannot be told virtual or physical yet, or whose virtual monitor
// shares the physical monitor's source.
win32::sim::DisplayTopology Topology(const std::u16string& monitor, win32::sim::TargetKind kind,
                                     bool cloned) {
  win32::sim::DisplayTopology t;
  t.sources = {{{0x11, 0}, 0, u"\\\\.\\DISPLAY1", false}, {{0x77, 0}, 0, u"\\\\.\\DISPLAY2", true}};
  t.targets = {
      {{0x11, 0}, 0x100, u"\\\\?\\DISPLAY#SIM0001#pass-p", win32::sim::TargetKind::kPhysical},
      {{0x77, 0}, 0x200, u"\\\\?\\DISPLAY#ZVM0001#" + monitor, kind}};
  t.paths = {{0, 0, true}, {cloned ? size_t{0} : size_t{1}, 1, true}};
  return t;
}

TEST_F(ScreenLayoutTest, UnclassifiedMonitorsDeferThePassFiveTimes) {
  Publish({0});
  Settle();
  win32::sim::SetDisplayTopology(
      Topology(u"pass-unknown", win32::sim::TargetKind::kUnclassified, false));
  manager_->ReconfigureVirtualDisplays();
  for (int attempt = 2; attempt <= 5; ++attempt) {
    EXPECT_EQ(Count("Monitor classification incomplete, deferring screen layout (attempt "),
              attempt - 1u);
    runner_.AdvanceMs(50);
  }
  EXPECT_TRUE(
      capture_->Contains("Monitor classification incomplete, deferring screen layout (attempt 5)"));
  EXPECT_FALSE(capture_->Contains("still incomplete"));
  runner_.AdvanceMs(50);
  EXPECT_EQ(Count("Monitor classification still incomplete after 5 attempts, proceeding with "
                  "conservative classification"),
            1u);
  // No clone answer: no separation is tried.
  EXPECT_FALSE(capture_->Contains("Virtual display is cloned"));
  EXPECT_TRUE(win32::sim::DisplayConfigChanges().empty() ||
              win32::sim::DisplayConfigChanges().back().flags != 0x2090u);
  win32::sim::SetDisplayTopology(std::nullopt);
}

TEST_F(ScreenLayoutTest, ACloneIsSeparatedFiveTimesAtMostThenThePassGivesUp) {
  Publish({0});
  Settle();
  win32::sim::SetDisplayTopology(Topology(u"pass-clone", win32::sim::TargetKind::kVirtual, true));
  win32::sim::FailAlways("SetDisplayConfig", win32::ERROR_INVALID_PARAMETER);
  manager_->ReconfigureVirtualDisplays();
  runner_.AdvanceMs(1000);
  for (int attempt = 1; attempt <= 5; ++attempt)
    EXPECT_TRUE(capture_->Contains(
        "Virtual display is cloned with another display, moving it to its own source (attempt " +
        std::to_string(attempt) + ")"));
  // No inactive path leads the monitor to a free source here.
  EXPECT_EQ(Count("No free source available to separate cloned virtual display"), 5u);
  EXPECT_EQ(Count("Could not separate cloned virtual display"), 5u);
  EXPECT_EQ(
      Count("Virtual display still cloned after 5 separation attempts; skipping screen layout"),
      1u);
  runner_.AdvanceMs(1000);
  EXPECT_EQ(Count("Virtual display is cloned with another display"), 5u);
  win32::sim::ClearFaults();
  win32::sim::SetDisplayTopology(std::nullopt);
}

TEST_F(ScreenLayoutTest, LiveDisplaysWithoutVirtualMonitorsAreReportedAndTheScreensRestored) {
  Publish({0});
  Settle();
  // Windows drops the monitor while the display object lives.
  win32::sim::ClearDetachedMonitors();
  win32::sim::SetMonitors({{0, 0, 1920, 1080, true, 60, {}}});
  runner_.AdvanceMs(50);
  EXPECT_TRUE(capture_->Contains(
      "Wedge detected: 1 live VirtualDisplay objects but OS topology has zero virtual monitors"));
  EXPECT_TRUE(capture_->Contains("  wedged VD wireId=0 modeCount=1"));
  EXPECT_FALSE(capture_->Contains("No virtual monitors. Restoring displays."));
  EXPECT_FALSE(manager_->IsVirtualLayoutApplied());  // the reset succeeded
}

TEST_F(ScreenLayoutTest, PassesOfAnotherSessionsDisplaysAreSkipped) {
  auto manager = MakeManager();
  manager->ReconfigureVirtualDisplays();
  EXPECT_TRUE(capture_->Contains("Skipping screen layout, virtual displays not ours"));
  EXPECT_FALSE(capture_->Contains("Firing virtual display reconfiguration"));
}

// ---- The display server with its own manager, the Windows one ----

class RtcVirtualDisplayServerOnDriverTest : public VirtualDisplayManagerOnDriverTest {
 protected:
  RtcVirtualDisplayServerOnDriverTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("vdtest|vdisp|vdsrv"), Logger::Debug}});
    const uint32_t present = 1;
    win32::sim::RegValue v{win32::REG_DWORD, std::vector<uint8_t>(4)};
    std::memcpy(v.data.data(), &present, 4);
    win32::sim::SetRegValue(kConnectKey, u"VirtualGraphicsDriverPresent", v);
    server_ = std::make_unique<RtcVirtualDisplayServer>(
        log_, &runner_, router_, std::make_shared<test::InMemoryConnectConfig>(), nullptr);
  }
  ~RtcVirtualDisplayServerOnDriverTest() override {
    server_.reset();
    runner_.RunUntilIdle();
  }

  RtcControlRouter router_{log_, &runner_, "rss"};
  test::Viewers viewers_{router_};
  std::unique_ptr<RtcVirtualDisplayServer> server_;
};

TEST_F(RtcVirtualDisplayServerOnDriverTest, RequestsReachTheDriverAndModeUpdatesAreDropped) {
  using ::testing::ElementsAre;
  viewers_.Connect("A");
  viewers_.Send("A", test::CreateRequest({{{1920, 1080}}, {{1280, 720}}}));
  runner_.AdvanceMs(100);
  ASSERT_TRUE(DriverShows(2));
  Settle();
  std::vector<std::pair<int, int>> sizes;
  for (const auto& m : Monitors())
    if (m.setup.virtualIndex) sizes.emplace_back(m.setup.width, m.setup.height);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_THAT(sizes, ElementsAre(std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}));
  // The manager's layout pass reports the change: the viewer gets its result.
  EXPECT_THAT(viewers_.seen["A"].reconfiguring, ElementsAre(true, false));
  EXPECT_THAT(viewers_.seen["A"].results, ElementsAre("1:vd.0,vd.1"));

  viewers_.Send("A", test::UpdateRequest({{"vd.0", {{1024, 768}}}}));
  EXPECT_TRUE(capture_->Contains("OnUpdateModes 'A': mgr=present dynamicModes=false — dropping"));

  viewers_.Close("A");
  runner_.AdvanceMs(1000);
  ASSERT_TRUE(DriverShows(0));
  Settle();
  EXPECT_EQ(VirtualOnScreen(), 0u);
}

// A mode at a rate the driver does not publish is refused with its own line before any display
// is made: the viewer is never told of a display that does not show. A mode without a rate shows
// at 60 Hz.
TEST_F(RtcVirtualDisplayServerOnDriverTest, ModesAtRatesTheDriverDoesNotPublishAreRefused) {
  using ::testing::ElementsAre;
  viewers_.Connect("A");
  viewers_.Send("A", test::CreateRequest({{{1920, 1080, 1000}}}));
  EXPECT_TRUE(capture_->Contains("Bad mode refresh rate: 1000"));
  runner_.AdvanceMs(3000);
  Settle();
  EXPECT_EQ(VirtualOnScreen(), 0u);
  EXPECT_TRUE(viewers_.seen["A"].results.empty());
  EXPECT_TRUE(viewers_.seen["A"].reconfiguring.empty());

  viewers_.Send("A", test::CreateRequest({{{1920, 1080, 0}}}));
  runner_.AdvanceMs(100);
  ASSERT_TRUE(DriverShows(1));
  Settle();
  for (const auto& m : Monitors()) {
    if (!m.setup.virtualIndex) continue;
    EXPECT_EQ(m.setup.refreshHz, 60u);
  }
  EXPECT_THAT(viewers_.seen["A"].results, ElementsAre("1:vd.0"));

  viewers_.Close("A");
  runner_.AdvanceMs(1000);
  ASSERT_TRUE(DriverShows(0));
  Settle();
}

}  // namespace
}  // namespace zarn
