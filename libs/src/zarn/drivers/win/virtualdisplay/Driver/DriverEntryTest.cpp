/*
 * Runs the driver inside the test process against simulated frameworks and checks what it reports,
 * logs and plugs. The fixture loads the driver through its module entry, powers it up and finishes
 * the adapter's initialisation, which starts the settings thread. From then on a test writes a
 * settings record, lets the thread poll once and looks at the host's monitors, swap chains and log
 * lines. Wired tests also look at the display system. The stepper controls when the thread polls,
 * so it has to be released before the device is removed.
 */
#include "zarn/drivers/win/virtualdisplay/Driver/Driver.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "dx/DxSim.h"
#include "wdk/WdkSim.h"
#include "win32/Display.h"
#include "win32/DisplaySim.h"
#include "win32/SimCore.h"
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectDeviceAdapter.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/DriverTestSupport.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/TestDriver.h"

// The framework stub's entry point, declared by hand here so that DriverHost can start the driver
// the way a loaded module is started, not by calling DriverEntry directly.
extern "C" wdk::NTSTATUS FxDriverEntryUm(wdk::PVOID, wdk::PVOID, wdk::PDRIVER_OBJECT,
                                         wdk::PUNICODE_STRING);

namespace {

using namespace wdk;
using vdtest::Entry;
using vdtest::Record;

constexpr LUID kSimAdapter{0x2b, 0};  // the stand-in's default adapter
constexpr NTSTATUS kFailure = STATUS_UNSUCCESSFUL;

// Compares bytes, which equals comparing fields because a GUID has no padding.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class DriverEntryTest : public ::testing::Test {
 protected:
  // As the last member, host_ would be destroyed before stepper_. The explicit order lets the
  // settings thread go first, because tearing down the driver waits for that thread to end.
  ~DriverEntryTest() override {
    stepper_.Release();
    host_.reset();
  }
  // Loads the driver through its module entry and adds its device.
  void Load() {
    // A failed ASSERT leaves with a plain return, so helpers using it must return void, and it
    // ends only the helper, not the test that called it.
    host_ = std::make_unique<sim::DriverHost>(&FxDriverEntryUm, "ZarnVirtualMonitors");
    ASSERT_EQ(host_->EntryStatus(), STATUS_SUCCESS);
    ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
  }
  // Loads, starts and finishes the adapter; the settings thread has read `record` once.
  void Run(const RuntimeSettingsRecord& record) {
    // Written before the thread exists, so its first read already finds this record. Once
    // WaitAsleep returns, the monitors of that read can be checked without a race.
    vdtest::WriteRecord(record);
    Load();
    ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
    ASSERT_EQ(host_->FinishAdapterInit(STATUS_SUCCESS), STATUS_SUCCESS);
    ASSERT_TRUE(stepper_.WaitAsleep());
  }
  void Step(const RuntimeSettingsRecord& record) {
    vdtest::WriteRecord(record);
    // One poll carries the new record through the driver, so the caller can check the result
    // straight after.
    ASSERT_TRUE(stepper_.Poll());
  }
  // Gives the connectors in the host's own monitor order. A monitor object whose arrival failed is
  // still in that list.
  std::vector<uint32_t> Connectors() {
    std::vector<uint32_t> out;
    for (const auto& m : host_->Monitors()) out.push_back(m.info.ConnectorIndex);
    return out;
  }

  // Declared first, so the simulated system exists before the members that use it and is destroyed
  // after them.
  win32::sim::ScopedSimRoot root_;
  vdtest::DriverLogCapture log_;
  vdtest::PollStepper stepper_;
  std::unique_ptr<sim::DriverHost> host_;
};

TEST_F(DriverEntryTest, TheModuleEntryBindsTheFrameworksAndStartsAnAdapterWithItsCapabilities) {
  Load();
  const auto bindings = sim::Bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].name, "Wdf");
  EXPECT_EQ(bindings[0].minor, 25u);
  EXPECT_EQ(bindings[1].name, "IddCx");
  EXPECT_EQ(bindings[1].functions, 25u);
  const auto info = log_.Messages(kLogInfo);
  ASSERT_FALSE(info.empty());
  const std::string expected =
      "Driver entry point " + DriverBuildTime() + " " + DriverBuildDate() + ".";
  // Being the first info line shows that the log was open before DriverEntry did anything else
  // worth reporting.
  EXPECT_EQ(info[0], expected);
  EXPECT_EQ(log_.Count("Driver created successfully", kLogTrace), 1);
  EXPECT_EQ(log_.Count("Device created successfully", kLogTrace), 1);

  // Power-up reaches the adapter through the D0 entry callback, and the adapter then hands its
  // capabilities to IddCx.
  ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
  const auto caps = sim::AdapterCaps();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->caps.Flags, 0u);
  EXPECT_EQ(caps->caps.MaxDisplayPipelineRate, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(caps->caps.MaxMonitorsSupported, 8u);
  EXPECT_EQ(caps->caps.EndPointDiagnostics.TransmissionType, IDDCX_TRANSMISSION_TYPE_WIRED_OTHER);
  EXPECT_EQ(caps->caps.EndPointDiagnostics.GammaSupport, IDDCX_FEATURE_IMPLEMENTATION_NONE);
  EXPECT_EQ(caps->caps.StaticDesktopReencodeFrameCount, 0u);
  EXPECT_EQ(caps->friendlyName, u"Zarn Desktop Virtual Monitor");
  EXPECT_EQ(caps->modelName, u"Zarn Desktop Virtual Monitor");
  EXPECT_EQ(caps->manufacturerName, u"Zarn Desktop");
  for (const auto& v : {caps->hardwareVersion, caps->firmwareVersion}) {
    EXPECT_EQ(v.Size, sizeof(IDDCX_ENDPOINT_VERSION));
    EXPECT_EQ(v.MajorVer, 1u);
    EXPECT_EQ(v.MinorVer + v.Build + v.SKU, 0u);
  }
  EXPECT_EQ(log_.Count("Adapter intialized successfully", kLogTrace), 1);
  EXPECT_EQ(host_->CommitModes(), STATUS_SUCCESS);
  EXPECT_EQ(log_.Count("Committing modes", kLogTrace), 1);

  // Called directly with null arguments, which works because the function reads neither. The
  // comparison with a one-element list also proves that nothing before it in this test logged an
  // error.
  EXPECT_EQ(ZDParseMonitorDescription(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(log_.Messages(kLogError),
            std::vector<std::string>{"EID support has been disabled, but device is requesting it"});
}

TEST_F(DriverEntryTest, MonitorsFollowTheRecordOnTheirUidsConnector) {
  Run(Record({Entry(1, {{1920, 1080, 60}, {1280, 720, 60}}), Entry(2, {{2560, 1440, 60}})}));
  auto monitors = host_->Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  for (const auto& m : monitors) {
    EXPECT_TRUE(m.arrived);
    EXPECT_EQ(m.info.MonitorType, 5u);
    EXPECT_EQ(m.info.MonitorDescription.Type, IDDCX_MONITOR_DESCRIPTION_TYPE_EDID);
    EXPECT_EQ(m.info.MonitorDescription.DataSize, 0u);
  }
  // The uid itself is the connector index: uids 1 and 2 sit on connectors 1 and 2.
  EXPECT_EQ(Connectors(), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(SameGuid(monitors[0].info.MonitorContainerId, monitors[1].info.MonitorContainerId));
  // The buffer has room for 8 modes and uid 1 fills 2. Preferred index 0 is the first mode of its
  // record entry, 1920x1080.
  const auto modes = host_->GetDefaultModes(monitors[0].handle, 8);
  EXPECT_EQ(modes.count, 2u);
  EXPECT_EQ(modes.preferred, 0u);
  EXPECT_EQ(log_.Count("Monitor created successfully: 2", kLogInfo), 1);

  // A swap chain reaches the monitor through its object; re-plugging uid 2 takes it back first.
  const IDDCX_SWAPCHAIN chain = host_->AssignSwapChain(monitors[1].handle, kSimAdapter);
  // Waiting for one finished frame makes sure the chain is really being processed when the re-plug
  // takes it away.
  host_->FeedSwapChain(chain);
  ASSERT_TRUE(host_->WaitSwapChain(chain, [](const auto& s) { return s.framesFinished == 1; }));

  // Only uid 2's list differs, from 2560x1440 to 3840x2160. Uid 1 therefore keeps its very handle,
  // while uid 2 comes back as a new object with a new container id on the same connector.
  Step(Record({Entry(1, {{1920, 1080, 60}, {1280, 720, 60}}), Entry(2, {{3840, 2160, 60}})}));
  EXPECT_TRUE(host_->SwapChain(chain).deleted);
  const auto after = host_->Monitors();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].handle, monitors[0].handle);
  EXPECT_EQ(after[1].info.ConnectorIndex, 2u);
  EXPECT_FALSE(SameGuid(after[1].info.MonitorContainerId, monitors[1].info.MonitorContainerId));
  EXPECT_EQ(
      host_->GetDefaultModes(after[1].handle, 8).buffer[0].MonitorVideoSignalInfo.activeSize.cx,
      3840u);
  EXPECT_EQ(log_.Count("IddCxMonitorDeparture for UID 2 returned 0x0", kLogInfo), 1);

  Step(Record({Entry(2, {{3840, 2160, 60}})}));
  EXPECT_EQ(Connectors(), std::vector<uint32_t>{2});

  // Removal waits for the settings thread to end, so the thread must not be held by the stepper
  // any longer.
  stepper_.Release();
  host_->Remove();
  EXPECT_TRUE(host_->Monitors().empty());
  EXPECT_EQ(log_.Count("Destroying adapter", kLogInfo), 1);
  EXPECT_EQ(log_.Count("Exiting settings updater thread", kLogTrace), 1);
  EXPECT_EQ(log_.Count("Device cleanup callback triggred", kLogTrace), 1);
  // The monitor still listed went with the adapter, after the settings thread had ended.
  const auto lines = log_.Messages(kLogTrace);
  // The second search starts at the exit line, so it proves the order as well as the presence. If
  // the exit line were missing, both searches would give end() and the check would fail.
  const auto exited = std::find(lines.begin(), lines.end(), "Exiting settings updater thread");
  EXPECT_NE(std::find(exited, lines.end(), "Destroying monitor id:2"), lines.end());
}

// Wired, the system's side: the driver's monitors are monitors of the display system with the
// driver's modes, outputs of the render adapter, and each has a swap chain that presents every
// paint of the monitor once.
TEST_F(DriverEntryTest, WiredMonitorsAreOutputsWithSwapChainsThatPresentPaints) {
  // Set before the driver loads, so that its first monitors are already wired.
  sim::SetWiredDisplay(true);
  Run(Record({Entry(1, {{1920, 1080, 60}, {1280, 720, 60}}), Entry(2, {{2560, 1440, 60}})}));
  auto shown = win32::sim::DisplaySystem();
  ASSERT_EQ(shown.size(), 3u);  // the machine's monitor and ours
  EXPECT_FALSE(shown[0].setup.virtualIndex);
  ASSERT_EQ(shown[1].setup.modes.size(), 2u);
  EXPECT_EQ(shown[1].setup.modes[1].width, 1280u);
  EXPECT_EQ(dx::sim::Adapters().front().monitors,
            (std::vector<win32::HMONITOR>{shown[1].handle, shown[2].handle}));

  // Chains are assigned some time after the monitors arrive, so this polls with fresh monitor
  // data, 2000 times 10 ms or about 20 s at most. A timeout gives a null handle, which the ASSERT
  // on both chains catches.
  auto chainOf = [&](size_t i) {
    for (int tries = 0; tries < 2000; ++tries) {
      const auto monitors = host_->Monitors();
      if (i < monitors.size() && monitors[i].swapChain &&
          host_->SwapChain(monitors[i].swapChain).deviceSet)
        return monitors[i].swapChain;
      usleep(10'000);
    }
    return IDDCX_SWAPCHAIN{};
  };
  const IDDCX_SWAPCHAIN first = chainOf(0);
  const IDDCX_SWAPCHAIN second = chainOf(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(host_->SwapChain(second).deviceLuid, kSimAdapter);
  // Index 2 is uid 2's monitor: 0 is the machine's own and 1 is uid 1's. Two paints must become
  // two finished frames on the second chain and none on the first.
  ASSERT_TRUE(win32::sim::FillMonitor(2, {0, 0, 4, 4}, 0xFF0000FFu));
  ASSERT_TRUE(win32::sim::FillMonitor(2, {4, 4, 8, 8}, 0xFF00FF00u));
  EXPECT_TRUE(host_->WaitSwapChain(second, [](const auto& s) { return s.framesFinished == 2; }));
  EXPECT_EQ(host_->SwapChain(first).framesFinished, 0);

  // Uid 1 goes: its monitor leaves the display system and the adapter's outputs.
  Step(Record({Entry(2, {{2560, 1440, 60}})}));
  shown = win32::sim::DisplaySystem();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(dx::sim::Adapters().front().monitors, std::vector<win32::HMONITOR>{shown[1].handle});
  EXPECT_TRUE(host_->SwapChain(first).deleted);

  stepper_.Release();
  host_->Remove();
  EXPECT_EQ(win32::sim::DisplaySystem().size(), 1u);
  EXPECT_TRUE(dx::sim::Adapters().front().monitors.empty());
}

// The stored mode of a wired monitor is the one the driver's description prefers (the record's
// first mode): a mode change that is not saved keeps it, and a change without a mode returns to it.
TEST_F(DriverEntryTest, AWiredMonitorStoresThePreferredModeOfItsDescription) {
  sim::SetWiredDisplay(true);
  Run(Record({Entry(1, {{1280, 720, 60}, {1920, 1080, 60}})}));
  const auto shown = win32::sim::DisplaySystem();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_TRUE(shown[1].setup.registryMode.has_value());
  // The smaller mode is listed first on purpose, so 1280 shows that the order decides and not the
  // size.
  EXPECT_EQ(shown[1].setup.registryMode->width, 1280u);
  const std::u16string device = shown[1].device;
  // A failed query gives "none", so it shows up as a mismatch in the comparison instead of as
  // stale numbers.
  auto mode = [&](win32::DWORD which) {
    win32::DEVMODEW m{};
    m.dmSize = sizeof m;
    if (!win32::EnumDisplaySettingsW(device.c_str(), which, &m)) return std::string("none");
    return std::to_string(m.dmPelsWidth) + "x" + std::to_string(m.dmPelsHeight) + "@" +
           std::to_string(m.dmDisplayFrequency);
  };
  EXPECT_EQ(mode(win32::ENUM_REGISTRY_SETTINGS), "1280x720@60");
  EXPECT_EQ(mode(win32::ENUM_CURRENT_SETTINGS), "1280x720@60");

  win32::DEVMODEW wanted{};
  wanted.dmSize = sizeof wanted;
  // Only width and height are flagged as set, so the refresh rate stays at 60. The flags argument
  // of 0 changes the mode for now without storing it, which is why the registry mode stays
  // 1280x720.
  wanted.dmFields = win32::DM_PELSWIDTH | win32::DM_PELSHEIGHT;
  wanted.dmPelsWidth = 1920;
  wanted.dmPelsHeight = 1080;
  ASSERT_EQ(win32::ChangeDisplaySettingsExW(device.c_str(), &wanted, nullptr, 0, nullptr),
            win32::DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(mode(win32::ENUM_CURRENT_SETTINGS), "1920x1080@60");
  EXPECT_EQ(mode(win32::ENUM_REGISTRY_SETTINGS), "1280x720@60");
  ASSERT_EQ(win32::ChangeDisplaySettingsExW(device.c_str(), nullptr, nullptr, 0, nullptr),
            win32::DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(mode(win32::ENUM_CURRENT_SETTINGS), "1280x720@60");

  stepper_.Release();
  host_->Remove();
}

// A uid whose modes all turn invalid keeps its monitor (with its old modes); when the uid is live
// again that monitor is re-plugged with the new modes, and when the uid leaves the record no
// monitor stays behind.
TEST_F(DriverEntryTest, AUidLiveAgainKeepsOneMonitorThatGoesWithTheUid) {
  Run(Record({Entry(1, {{1920, 1080, 60}})}));
  ASSERT_EQ(Connectors(), std::vector<uint32_t>{1});
  // A refresh rate of 0 makes the only mode invalid. The uid is still in the record, so its
  // monitor stays and an error is logged.
  Step(Record({Entry(1, {{1920, 1080, 0}})}));
  EXPECT_EQ(Connectors(), std::vector<uint32_t>{1});
  EXPECT_EQ(log_.Count("Invalid settings for monitor 1 with a valid uid", kLogError), 1);

  Step(Record({Entry(1, {{2560, 1440, 60}})}));
  const auto monitors = host_->Monitors();
  ASSERT_EQ(Connectors(), std::vector<uint32_t>{1});
  EXPECT_EQ(
      host_->GetDefaultModes(monitors[0].handle, 4).buffer[0].MonitorVideoSignalInfo.activeSize.cx,
      2560u);

  // Invalid modes followed by an empty record: the driver must still know the monitor under uid 1
  // to unplug it, which the missing "Monitor not found" line confirms.
  Step(Record({Entry(1, {{2560, 1440, 0}})}));
  Step(Record({}));
  EXPECT_TRUE(Connectors().empty());
  EXPECT_EQ(log_.Count("Monitor not found: 1", kLogError), 0);
}

TEST_F(DriverEntryTest, AFailedAdapterStartsNoSettingsThread) {
  vdtest::WriteRecord(Record({Entry(1, {{1920, 1080, 60}})}));
  Load();
  sim::FailNext("IddCxAdapterInitAsync", static_cast<uint32_t>(kFailure));
  EXPECT_EQ(host_->Start(), STATUS_SUCCESS);
  // The number is STATUS_UNSUCCESSFUL, 0xC0000001, printed as a signed 32-bit value. Power-up
  // itself still succeeds, but there is no adapter whose initialisation could be finished.
  EXPECT_EQ(log_.Count("Failed to initialize adapter -1073741823", kLogError), 1);
  EXPECT_EQ(host_->FinishAdapterInit(STATUS_SUCCESS), STATUS_INVALID_DEVICE_STATE);

  // The adapter comes up, but the system reports its initialisation failed.
  ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
  // The callback accepts the failed status but skips the thread. The record holds a valid monitor,
  // so a thread started by mistake would show up as a plugged one.
  EXPECT_EQ(host_->FinishAdapterInit(kFailure), STATUS_SUCCESS);
  EXPECT_EQ(log_.Count("Settings thread running"), 0);
  EXPECT_EQ(stepper_.Polls(), 0);
  EXPECT_TRUE(host_->Monitors().empty());
}

TEST_F(DriverEntryTest, ASecondPowerUpStartsNoSecondThread) {
  Run(Record({Entry(1, {{1920, 1080, 60}})}));
  ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
  // The finished callback asks for the settings thread a second time. The request is refused with
  // an error, and the first thread and its monitor carry on.
  EXPECT_EQ(host_->FinishAdapterInit(STATUS_SUCCESS), STATUS_SUCCESS);
  EXPECT_EQ(log_.Count("There should be only 1 thread running at a time. State 1", kLogError), 1);
  EXPECT_EQ(log_.Count("Settings thread running"), 1);
  EXPECT_EQ(host_->Monitors().size(), 1u);
}

TEST_F(DriverEntryTest, RefusedDeparturesKeepTheMonitorAndFailedArrivalsLeaveNone) {
  Run(Record({Entry(3, {{1920, 1080, 60}})}));
  // The refused departure must leave the driver's monitor as it was, although its uid has left the
  // record.
  sim::FailNext("IddCxMonitorDeparture", static_cast<uint32_t>(kFailure));
  Step(Record({}));
  EXPECT_EQ(log_.Count("IddCxMonitorDeparture for UID 3 returned 0xc0000001", kLogInfo), 1);
  EXPECT_EQ(log_.Count("Failed to unplug monitor UID 3; keeping it", kLogError), 1);
  EXPECT_EQ(Connectors(), std::vector<uint32_t>{3});
  // The monitor still answers: it was kept whole.
  EXPECT_EQ(host_->GetDefaultModes(host_->Monitors()[0].handle, 4).count, 1u);

  sim::FailNext("IddCxMonitorArrival", static_cast<uint32_t>(kFailure));
  Step(Record({Entry(4, {{1920, 1080, 60}})}));
  // The same 0xC0000001 as above, here printed as signed hexadecimal: -1073741823 is -0x3fffffff.
  EXPECT_EQ(log_.Count("IddCxMonitorArrival failed: -3fffffff", kLogError), 1);
  // Its object is still there, but no longer leads to the monitor that went.
  const auto monitors = host_->Monitors();
  // The two objects are uid 3's, kept after the refused departure, and uid 4's, created but never
  // arrived.
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_FALSE(monitors[1].arrived);
  EXPECT_EQ(host_->GetDefaultModes(monitors[1].handle, 4).status, STATUS_INVALID_DEVICE_STATE);
  // Uid 4 leaves the record, but its monitor went when the arrival failed, so the driver finds
  // nothing to unplug.
  Step(Record({}));
  EXPECT_EQ(log_.Count("Monitor not found: 4", kLogError), 1);

  sim::FailNext("IddCxMonitorCreate", static_cast<uint32_t>(kFailure));
  Step(Record({Entry(5, {{1920, 1080, 60}})}));
  EXPECT_EQ(log_.Count("IddCxMonitorCreate failed: -3fffffff", kLogError), 1);
}

// The module the system loads shows nothing but the framework stub's entry.
TEST(DriverModule, ExportsOnlyTheFrameworkEntry) {
  // RTLD_NOW resolves the symbols at load, so an unresolved one fails here and not at a later
  // call. RTLD_LOCAL keeps the module's names out of the global lookup.
  void* module = ::dlopen(ZARN_VIRTUAL_MONITOR_DRIVER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(module, "FxDriverEntryUm"), nullptr);
  // A lookup through the handle also searches the module's dependencies, so none of these names
  // may be exported there either.
  for (const char* hidden :
       {"DriverEntry", "ZDParseMonitorDescription", "_ZN6Logger8InstanceEv", "RegQueryValueExW"})
    EXPECT_EQ(::dlsym(module, hidden), nullptr) << hidden;
  // Left loaded: unloading would drop what its own start-up allocated while still in use.
}

}  // namespace
