#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "dx/DxSim.h"
#include "wdk/WdkSim.h"
#include "win32/AvrtSim.h"
#include "win32/FilesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"
#include "zarn/drivers/win/virtualdisplay/Driver/testing/TestDriver.h"

namespace {

using namespace wdk;
using vdtest::Entry;
using vdtest::MonitorOf;

const std::vector<RuntimeModeEntry> kFiveModes = {
    {1920, 1080, 60}, {2560, 1440, 60}, {1280, 720, 30}, {3840, 2160, 60}, {800, 600, 75}};
constexpr LUID kSimAdapter{0x2b, 0};  // the stand-in's default adapter

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    win32::sim::SetTempPath(dir_.path());
    Logger::Instance().Open(dir_.Join("driver.log"));
    Logger::Instance().SetLineHook([this](uint32_t, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~MonitorTest() override {
    host_.reset();
    vdtest::SetEntries({});
    Logger::Instance().SetLineHook(nullptr);
    Logger::Instance().Close();
  }
  // Loads the driver with one monitor per entry.
  std::vector<sim::MonitorState> Load(std::vector<RuntimeMonitorEntry> entries) {
    vdtest::SetEntries(std::move(entries));
    host_ = std::make_unique<sim::DriverHost>(&vdtest::TestDriverEntry, "ZarnVirtualMonitors");
    EXPECT_EQ(host_->EntryStatus(), STATUS_SUCCESS);
    EXPECT_EQ(host_->AddDevice(), STATUS_SUCCESS);
    EXPECT_EQ(host_->Start(), STATUS_SUCCESS);
    EXPECT_EQ(host_->FinishAdapterInit(STATUS_SUCCESS), STATUS_SUCCESS);
    return host_->Monitors();
  }
  int LinesWith(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  win32::sim::ScopedSimRoot root_;
  zarn::test::ScopedTempDir dir_;
  std::unique_ptr<sim::DriverHost> host_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ModeBuilders, SignalInformationOfBothKindsOfMode) {
  const IDDCX_MONITOR_MODE monitor = CreateIddCxMonitorMode(1920, 1080, 60);
  const IDDCX_TARGET_MODE target = CreateIddCxTargetMode(1920, 1080, 60);
  EXPECT_EQ(monitor.Size, sizeof(IDDCX_MONITOR_MODE));
  EXPECT_EQ(monitor.Origin, IDDCX_MONITOR_MODE_ORIGIN_DRIVER);
  EXPECT_EQ(target.Size, sizeof(IDDCX_TARGET_MODE));
  EXPECT_EQ(target.RequiredBandwidth, 0u);
  const auto& t = target.TargetVideoSignalInfo.targetVideoSignalInfo;
  for (const auto* s : {&monitor.MonitorVideoSignalInfo, &t}) {
    EXPECT_EQ(s->pixelRate, 124416000u);
    EXPECT_EQ(s->hSyncFreq.Numerator, 64800u);
    EXPECT_EQ(s->hSyncFreq.Denominator, 1u);
    EXPECT_EQ(s->vSyncFreq.Numerator, 60u);
    EXPECT_EQ(s->vSyncFreq.Denominator, 1u);
    EXPECT_EQ(s->activeSize.cx, 1920u);
    EXPECT_EQ(s->totalSize.cy, 1080u);
    EXPECT_EQ(s->AdditionalSignalInfo.videoStandard, 255u);
    EXPECT_EQ(s->scanLineOrdering, 1u);
  }
  EXPECT_EQ(monitor.MonitorVideoSignalInfo.AdditionalSignalInfo.vSyncFreqDivider, 0u);
  EXPECT_EQ(t.AdditionalSignalInfo.vSyncFreqDivider, 1u);
  // The largest mode does not overflow: 500 x 16384 x 16384.
  EXPECT_EQ(CreateIddCxTargetMode(16384, 16384, 500)
                .TargetVideoSignalInfo.targetVideoSignalInfo.pixelRate,
            134217728000ull);
}

TEST_F(MonitorTest, DefaultModesFollowTheModeListAndTheBufferCapacity) {
  std::vector<RuntimeModeEntry> gap = kFiveModes;
  gap.insert(gap.begin() + 2,
             RuntimeModeEntry{0, 0, 60});  // the list ends at the first invalid slot
  const auto monitors =
      Load({Entry(7, kFiveModes), Entry(8, {{0, 0, 60}, {1920, 1080, 60}}), Entry(9, gap)});
  ASSERT_EQ(monitors.size(), 3u);

  auto answer = host_->GetDefaultModes(monitors[0].handle, 0);
  EXPECT_EQ(answer.count, 5u);

  answer = host_->GetDefaultModes(monitors[0].handle, 3);
  EXPECT_EQ(answer.count, 3u);
  EXPECT_EQ(answer.preferred, 0u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answer.buffer[i].MonitorVideoSignalInfo.activeSize.cx, kFiveModes[i].width);
    EXPECT_EQ(answer.buffer[i].MonitorVideoSignalInfo.vSyncFreq.Numerator,
              kFiveModes[i].refreshRate);
  }
  EXPECT_EQ(LinesWith("ERROR ZarnIndirectMonitor::OnMonitorGetDefaultModes:"), 1);
  EXPECT_EQ(LinesWith(":: We have 5 values, system requested only 3"), 1);

  answer = host_->GetDefaultModes(monitors[0].handle, 6);
  EXPECT_EQ(answer.count, 5u);
  EXPECT_EQ(answer.buffer[4].MonitorVideoSignalInfo.activeSize.cx, 800u);
  EXPECT_EQ(answer.buffer[5].Size, 0u);
  EXPECT_EQ(LinesWith("Monitor id:7 will use setting number 0 : 1920x1080 as default"), 2);

  // First slot invalid, later ones valid: no modes at all.
  EXPECT_EQ(host_->GetDefaultModes(monitors[1].handle, 0).count, 0u);
  answer = host_->GetDefaultModes(monitors[1].handle, 2);
  EXPECT_EQ(answer.count, 0u);
  EXPECT_EQ(answer.preferred, 0u);
  EXPECT_EQ(answer.buffer[0].Size, 0u);
  EXPECT_EQ(LinesWith("Monitor id:8 will use setting number 0 : 0x0 as default"), 1);

  EXPECT_EQ(host_->GetDefaultModes(monitors[2].handle, 0).count, 2u);
}

TEST_F(MonitorTest, TargetModesAreAllOrNothing) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  auto answer = host_->QueryTargetModes(monitors[0].handle, 3);
  EXPECT_EQ(answer.count, 5u);
  for (const auto& slot : answer.buffer) EXPECT_EQ(slot.Size, 0u);
  EXPECT_EQ(LinesWith("TRACE ZarnIndirectMonitor::OnMonitorGetQueryTargetModes:"), 2);

  EXPECT_EQ(host_->QueryTargetModes(monitors[0].handle, 0).count, 5u);
  answer = host_->QueryTargetModes(monitors[0].handle, 5);
  EXPECT_EQ(answer.count, 5u);
  EXPECT_EQ(answer.buffer[3].TargetVideoSignalInfo.targetVideoSignalInfo.activeSize.cx, 3840u);
  EXPECT_EQ(answer.buffer[3]
                .TargetVideoSignalInfo.targetVideoSignalInfo.AdditionalSignalInfo.vSyncFreqDivider,
            1u);
}

TEST_F(MonitorTest, AFedFrameIsAcquiredAndFinishedUnreadOnADistributionThread) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  const IDDCX_SWAPCHAIN chain = host_->AssignSwapChain(monitors[0].handle, kSimAdapter);
  ASSERT_TRUE(host_->WaitSwapChain(chain, [](const auto& s) { return s.acquireCalls > 0; }));
  EXPECT_TRUE(host_->SwapChain(chain).deviceSet);
  EXPECT_EQ(host_->SwapChain(chain).deviceLuid, kSimAdapter);
  ASSERT_EQ(win32::sim::MmThreadTasks().size(), 1u);
  EXPECT_EQ(win32::sim::MmThreadTasks()[0].task, "Distribution");

  host_->FeedSwapChain(chain, 2);
  ASSERT_TRUE(host_->WaitSwapChain(chain, [](const auto& s) { return s.framesFinished == 2; }));
  const auto state = host_->SwapChain(chain);
  EXPECT_EQ(state.framesAcquired, 2);
  EXPECT_EQ(state.surfacesAlive, 0);
  EXPECT_TRUE(win32::sim::Calls("ID3D11DeviceContext::Map").empty());

  EXPECT_EQ(host_->UnassignSwapChain(monitors[0].handle), STATUS_SUCCESS);
  EXPECT_TRUE(host_->SwapChain(chain).deleted);
  EXPECT_TRUE(win32::sim::MmThreadTasks().empty());
  EXPECT_EQ(win32::sim::Calls("AvRevertMmThreadCharacteristics").size(), 1u);
}

TEST_F(MonitorTest, DestroyingAWaitingProcessorEndsItsThreadAndDeletesTheSwapChain) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  const IDDCX_SWAPCHAIN chain = host_->AssignSwapChain(monitors[0].handle, kSimAdapter);
  ASSERT_TRUE(host_->WaitSwapChain(chain, [](const auto& s) { return s.acquireCalls > 0; }));
  win32::sim::ClearCalls();
  host_->UnassignSwapChain(monitors[0].handle);
  // The destructor has joined the thread, which deleted the swap chain on its way out.
  EXPECT_TRUE(host_->SwapChain(chain).deleted);
  const auto deletes = win32::sim::Calls("WdfObjectDelete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].subject, "swapchain");
  EXPECT_EQ(LinesWith("Swap chain processor destroyed for monitor id: 7"), 1);
}

TEST_F(MonitorTest, ASwapChainFailureEndsTheThreadAndDeletesTheSwapChain) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  const IDDCX_SWAPCHAIN chain = host_->AssignSwapChain(monitors[0].handle, kSimAdapter);
  ASSERT_TRUE(host_->WaitSwapChain(chain, [](const auto& s) { return s.acquireCalls > 0; }));
  host_->FailSwapChain(chain, win32::E_FAIL);
  ASSERT_TRUE(host_->WaitSwapChain(chain, [](const auto& s) { return s.deleted; }));
  EXPECT_EQ(LinesWith("Stopping swap chain processor thread for monitor id:7, error:0x80004005"),
            1);
  EXPECT_TRUE(host_->Monitors()[0].swapChain == nullptr);
}

TEST_F(MonitorTest, AnUnknownAdapterDeletesTheSwapChainAndLeavesNoProcessor) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  const IDDCX_SWAPCHAIN chain = host_->AssignSwapChain(monitors[0].handle, LUID{0x99, 0});
  EXPECT_TRUE(host_->SwapChain(chain).deleted);
  EXPECT_EQ(LinesWith("ERROR Direct3DDevice::Init:"), 1);
  EXPECT_EQ(LinesWith(":: Could not find adapter " + std::to_string(dx::DXGI_ERROR_NOT_FOUND)), 1);
  EXPECT_EQ(LinesWith("Could not initialize D3D device for monitor id:7"), 1);
  EXPECT_TRUE(win32::sim::Calls("AvSetMmThreadCharacteristicsW").empty());
  EXPECT_EQ(LinesWith("Swap chain processor created"), 0);
}

TEST_F(MonitorTest, ASecondAssignmentEndsTheFirstThreadBeforeMakingTheNewDevice) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  const IDDCX_SWAPCHAIN first = host_->AssignSwapChain(monitors[0].handle, kSimAdapter);
  ASSERT_TRUE(host_->WaitSwapChain(first, [](const auto& s) { return s.acquireCalls > 0; }));
  win32::sim::ClearCalls();
  const IDDCX_SWAPCHAIN second = host_->AssignSwapChain(monitors[0].handle, kSimAdapter);
  ASSERT_TRUE(host_->WaitSwapChain(second, [](const auto& s) { return s.acquireCalls > 0; }));
  EXPECT_TRUE(host_->SwapChain(first).deleted);
  int deleted = -1, created = -1, i = 0;
  for (const auto& call : win32::sim::Calls()) {
    if (call.api == "WdfObjectDelete" && deleted < 0) deleted = i;
    if (call.api == "D3D11CreateDevice" && created < 0) created = i;
    ++i;
  }
  ASSERT_GE(deleted, 0);
  ASSERT_GE(created, 0);
  EXPECT_LT(deleted, created);
  EXPECT_EQ(win32::sim::Calls("AvSetMmThreadCharacteristicsW").size(), 1u);
}

TEST_F(MonitorTest, HardwareCursorOnlyForANonZeroFlag) {
  const auto monitors =
      Load({Entry(7, kFiveModes, 0), Entry(8, kFiveModes, 1), Entry(9, kFiveModes, 2)});
  win32::sim::FailNext("IddCxMonitorSetupHardwareCursor", 0xC0000001u);
  host_->AssignSwapChain(monitors[2].handle, LUID{0x99, 0});  // also after a failed device
  EXPECT_EQ(LinesWith("Error Could not enable monitor hardware mouse rendering for monitor id:9, "
                      "size: 256, error:0xc0000001"),
            1);
  host_->AssignSwapChain(monitors[0].handle, kSimAdapter);
  host_->AssignSwapChain(monitors[1].handle, kSimAdapter);
  const auto after = host_->Monitors();
  EXPECT_EQ(after[0].cursorSetups, 0);
  ASSERT_EQ(after[1].cursorSetups, 1);
  const IDDCX_CURSOR_CAPS& caps = after[1].cursor.CursorInfo;
  EXPECT_EQ(caps.MaxX, 256u);
  EXPECT_EQ(caps.MaxY, 256u);
  EXPECT_EQ(caps.ColorXorCursorSupport, IDDCX_XOR_CURSOR_SUPPORT_FULL);
  EXPECT_EQ(caps.AlphaCursorSupport, TRUE);
  EXPECT_NE(after[1].cursor.hNewCursorDataAvailable, nullptr);
  EXPECT_EQ(win32::sim::Calls("IddCxMonitorSetupHardwareCursor").size(), 2u);
}

TEST_F(MonitorTest, ModeUpdatesReachTheSystemOnlyWithASwapChain) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  ZarnIndirectMonitor* monitor = MonitorOf(monitors[0].handle);
  monitor->UpdateMonitorInfo(Entry(7, {{1280, 720, 30}}));
  EXPECT_EQ(host_->Monitors()[0].modeUpdates, 0);
  EXPECT_EQ(LinesWith("NOT UPDATING Monitor id:7 updated, but no swap chain assigned"), 1);
  EXPECT_EQ(host_->GetDefaultModes(monitors[0].handle, 0).count, 1u);

  host_->AssignSwapChain(monitors[0].handle, kSimAdapter);
  monitor->UpdateMonitorInfo(Entry(7, {{1280, 720, 30}, {640, 480, 60}}));
  auto state = host_->Monitors()[0];
  EXPECT_EQ(state.modeUpdates, 1);
  EXPECT_EQ(state.updateReason, 5u);
  ASSERT_EQ(state.updatedModes.size(), 2u);
  EXPECT_EQ(state.updatedModes[1].TargetVideoSignalInfo.targetVideoSignalInfo.activeSize.cy, 480u);

  win32::sim::FailNext("IddCxMonitorUpdateModes", 0xC0000001u);
  monitor->UpdateTargetModes();
  EXPECT_EQ(LinesWith("ERROR ZarnIndirectMonitor::UpdateTargetModes:"), 1);
  EXPECT_EQ(LinesWith("Failed to update modes on monitor: 7"), 1);
}

TEST_F(MonitorTest, ModeQueriesNeverSeeAHalfReplacedSettingsCopy) {
  const auto monitors = Load({Entry(7, kFiveModes)});
  ZarnIndirectMonitor* monitor = MonitorOf(monitors[0].handle);
  const RuntimeMonitorEntry big = Entry(7, std::vector<RuntimeModeEntry>(200, {1920, 1080, 60}));
  const RuntimeMonitorEntry small = Entry(7, std::vector<RuntimeModeEntry>(3, {1280, 720, 30}));
  Logger::Instance().SetLineHook(nullptr);
  monitor->UpdateMonitorInfo(small);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) monitor->UpdateMonitorInfo(i % 2 ? big : small);
  });
  std::string torn;
  for (int i = 0; i < 200 && torn.empty(); ++i) {
    const auto answer = host_->GetDefaultModes(monitors[0].handle, 256);
    const UINT width = answer.count == 200 ? 1920 : 1280;
    if (answer.count != 200 && answer.count != 3) torn = "count " + std::to_string(answer.count);
    for (UINT k = 0; k < answer.count && torn.empty(); ++k)
      if (answer.buffer[k].MonitorVideoSignalInfo.activeSize.cx != width)
        torn = "mode " + std::to_string(k) + " of " + std::to_string(answer.count);
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, "");
}

}  // namespace
