/*
 * Serves one virtual monitor: it reports modes built from its settings record, runs a processor
 * while a swap chain is assigned, and sets up the hardware cursor. Mode queries work on a copy of
 * the record, taken under settingsMutex_. New settings replace the record first and, if a
 * processor exists, are then pushed to the system as target modes. processorMutex_ guards the
 * processor on its own, and no method here holds both locks at once.
 */
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectMonitor.h"

#include <algorithm>

#include "win32/Handles.h"
#include "win32/Sync.h"
#include "zarn/drivers/win/virtualdisplay/Driver/Logger.h"

namespace {

// Largest hardware cursor in pixels, each way; the system draws a bigger one into the desktop
// image itself.
constexpr uint32_t kCursorSize = 256;

// Total size equals active size, as a virtual signal has no blanking, so the rates are plain
// products. 1920x1080 at 60 gives a pixel rate of 124,416,000, a horizontal rate of 64,800/1 and a
// vertical rate of 60/1.
wdk::DISPLAYCONFIG_VIDEO_SIGNAL_INFO SignalInfo(uint32_t width, uint32_t height, uint32_t refresh,
                                                uint32_t vSyncDivider) {
  wdk::DISPLAYCONFIG_VIDEO_SIGNAL_INFO signal{};
  // Widened before multiplying: 7680x4320 at 240 is 7,962,624,000, which does not fit in 32 bits.
  signal.pixelRate = static_cast<uint64_t>(refresh) * width * height;
  signal.hSyncFreq = {refresh * height, 1};
  signal.vSyncFreq = {refresh, 1};
  signal.activeSize = {width, height};
  signal.totalSize = {width, height};
  signal.AdditionalSignalInfo.videoStandard = 255;
  signal.AdditionalSignalInfo.vSyncFreqDivider = vSyncDivider;
  signal.scanLineOrdering = wdk::DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  return signal;
}

}  // namespace

// The origin is the driver because the monitor has no EDID to take modes from. IddCx expects a
// vertical sync divider of 0 in a monitor mode, against 1 in a target mode.
wdk::IDDCX_MONITOR_MODE CreateIddCxMonitorMode(uint32_t width, uint32_t height, uint32_t refresh) {
  wdk::IDDCX_MONITOR_MODE mode{};
  mode.Size = sizeof(mode);
  mode.Origin = wdk::IDDCX_MONITOR_MODE_ORIGIN_DRIVER;
  mode.MonitorVideoSignalInfo = SignalInfo(width, height, refresh, 0);
  ZVD_TRACE("CreateIddCxMonitorMode", "Monitor mode done {}x{}x{}. Origin {}", width, height,
            refresh, static_cast<uint32_t>(mode.Origin));
  return mode;
}

wdk::IDDCX_TARGET_MODE CreateIddCxTargetMode(uint32_t width, uint32_t height, uint32_t refresh) {
  wdk::IDDCX_TARGET_MODE mode{};
  mode.Size = sizeof(mode);
  mode.TargetVideoSignalInfo.targetVideoSignalInfo = SignalInfo(width, height, refresh, 1);
  mode.RequiredBandwidth = 0;
  ZVD_TRACE("CreateIddCxTargetMode", "Target mode done {}x{}x{}", width, height, refresh);
  return mode;
}

// The cursor event is auto-reset and starts unsignalled. There is no processor until a swap chain
// is assigned.
ZarnIndirectMonitor::ZarnIndirectMonitor(wdk::IDDCX_MONITOR monitor, uint32_t uid,
                                         const RuntimeMonitorEntry& entry)
    : monitor_(monitor),
      settings_(entry),
      cursorEvent_(win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr)),
      uid_(uid) {}

ZarnIndirectMonitor::~ZarnIndirectMonitor() {
  ZVD_TRACE("ZarnIndirectMonitor::~ZarnIndirectMonitor", "Destroying monitor id:{}", uid_);
  {
    // The processor goes first, which ends its thread while the other members still exist.
    std::lock_guard lock(processorMutex_);
    processor_.reset();
  }
  if (cursorEvent_) win32::CloseHandle(cursorEvent_);
}

// Returns a copy, so callers can build mode lists without the lock while UpdateMonitorInfo
// replaces the record.
RuntimeMonitorEntry ZarnIndirectMonitor::Settings() {
  std::lock_guard lock(settingsMutex_);
  return settings_;
}

// Called in two steps: a buffer count of 0 asks only for the number of modes, the next call for
// the modes. The output is cut to the buffer: with three modes, room for two yields two and a
// count of 2, room for five yields three and a count of 3.
wdk::NTSTATUS ZarnIndirectMonitor::OnMonitorGetDefaultModes(
    const wdk::IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
    wdk::IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out) {
  constexpr const char* kFunction = "ZarnIndirectMonitor::OnMonitorGetDefaultModes";
  const RuntimeMonitorEntry settings = Settings();
  const std::vector<RuntimeModeEntry> modes = ModeList(settings);
  const auto count = static_cast<uint32_t>(modes.size());
  ZVD_TRACE(kFunction, "OnMonitorGetDefaultModes: id:{}, resolutions:{}", uid_, count);
  if (in->DefaultMonitorModeBufferInputCount == 0) {
    out->DefaultMonitorModeBufferOutputCount = count;
  } else {
    out->DefaultMonitorModeBufferOutputCount = count;
    if (in->DefaultMonitorModeBufferInputCount < count) {
      ZVD_ERROR(kFunction, "We have {} values, system requested only {}", count,
                in->DefaultMonitorModeBufferInputCount);
      out->DefaultMonitorModeBufferOutputCount = in->DefaultMonitorModeBufferInputCount;
    }
    for (uint32_t i = 0; i < out->DefaultMonitorModeBufferOutputCount; ++i)
      in->pDefaultMonitorModes[i] =
          CreateIddCxMonitorMode(modes[i].width, modes[i].height, modes[i].refreshRate);
    // The first mode in the list is the preferred one, so the order of the record's modes matters.
    out->PreferredMonitorModeIdx = 0;
    ZVD_TRACE(kFunction, "Monitor id:{} will use setting number {} : {}x{} as default", uid_, 0,
              settings.modes[0].width, settings.modes[0].height);
  }
  ZVD_TRACE(kFunction, "OnMonitorGetDefaultModes done id:{}", uid_);
  return wdk::STATUS_SUCCESS;
}

// Built from the same ModeList as the default modes, so both lists hold the same sizes and rates.
// The system offers only modes that the monitor and the target have in common.
std::vector<wdk::IDDCX_TARGET_MODE> ZarnIndirectMonitor::GetTargetModes() {
  constexpr const char* kFunction = "ZarnIndirectMonitor::GetTargetModes";
  ZVD_TRACE(kFunction, "GetTargetModes for monitor {}", uid_);
  std::vector<wdk::IDDCX_TARGET_MODE> targets;
  for (const RuntimeModeEntry& mode : ModeList(Settings()))
    targets.push_back(CreateIddCxTargetMode(mode.width, mode.height, mode.refreshRate));
  ZVD_TRACE(kFunction, "Finished GetTargetModes for monitor {}", uid_);
  return targets;
}

// Reports the full count each time and copies all or nothing. With three modes, room for two
// copies none and still reports 3, while room for three or more copies all three. The call
// succeeds in each case.
wdk::NTSTATUS ZarnIndirectMonitor::OnMonitorGetQueryTargetModes(
    const wdk::IDARG_IN_QUERYTARGETMODES* in, wdk::IDARG_OUT_QUERYTARGETMODES* out) {
  constexpr const char* kFunction = "ZarnIndirectMonitor::OnMonitorGetQueryTargetModes";
  ZVD_TRACE(kFunction, "OnMonitorGetQueryTargetModes for monitor {}", uid_);
  const std::vector<wdk::IDDCX_TARGET_MODE> modes = GetTargetModes();
  const auto count = static_cast<uint32_t>(modes.size());
  out->TargetModeBufferOutputCount = count;
  if (in->TargetModeBufferInputCount >= count) {
    std::copy(modes.begin(), modes.end(), in->pTargetModes);
  } else if (in->TargetModeBufferInputCount != 0) {
    ZVD_TRACE(kFunction, "We have {} values, system requested only {}", count,
              in->TargetModeBufferInputCount);
  }
  return wdk::STATUS_SUCCESS;
}

wdk::NTSTATUS ZarnIndirectMonitor::OnAssignSwapChain(wdk::IDDCX_SWAPCHAIN swapChain,
                                                     win32::HANDLE newFrameEvent,
                                                     win32::LUID renderAdapter) {
  constexpr const char* kFunction = "ZarnIndirectMonitor::OnAssignSwapChain";
  ZVD_TRACE(kFunction, "OnAssignSwapChain for monitor id:{}", uid_);
  {
    // Held across the whole exchange, so an unassign cannot slip in between the old processor and
    // the new one.
    std::lock_guard lock(processorMutex_);
    // The previous thread ends before the new device is made.
    processor_.reset();
    // The device is made on the render adapter the system names, since the swap chain's surfaces
    // live there.
    auto device = std::make_shared<Direct3DDevice>(renderAdapter);
    if (dx::FAILED(device->Init())) {
      // Deleting the swap chain tells the system to make a new one and assign again, which is why
      // the callback still returns success.
      wdk::WdfObjectDelete(swapChain);
      ZVD_ERROR(kFunction, "Could not initialize D3D device for monitor id:{}", uid_);
    } else {
      processor_ = std::make_unique<SwapChainProcessor>(swapChain, device, newFrameEvent, uid_);
    }
  }
  // Done after processorMutex_ is released and again at each assignment. The result is not
  // checked: a refused hardware cursor does not fail the assignment.
  if (Settings().hardwareCursor != 0) EnableHardwareCursor();
  ZVD_TRACE(kFunction, "OnAssignSwapChain done for monitor id:{}", uid_);
  return wdk::STATUS_SUCCESS;
}

wdk::NTSTATUS ZarnIndirectMonitor::OnUnassignSwapChain() {
  std::lock_guard lock(processorMutex_);
  // The processing thread has ended when this returns; without a processor it does nothing.
  processor_.reset();
  return wdk::STATUS_SUCCESS;
}

bool ZarnIndirectMonitor::EnableHardwareCursor() {
  constexpr const char* kFunction = "ZarnIndirectMonitor::EnableHardwareCursor";
  wdk::IDARG_IN_SETUP_HWCURSOR in{};
  in.CursorInfo.Size = sizeof(in.CursorInfo);
  in.CursorInfo.ColorXorCursorSupport = wdk::IDDCX_XOR_CURSOR_SUPPORT_FULL;
  in.CursorInfo.AlphaCursorSupport = win32::TRUE;
  in.CursorInfo.MaxX = kCursorSize;
  in.CursorInfo.MaxY = kCursorSize;
  // The system signals this event when the cursor's shape or position changes.
  in.hNewCursorDataAvailable = cursorEvent_;
  const wdk::NTSTATUS status = wdk::IddCxMonitorSetupHardwareCursor(monitor_, &in);
  if (!wdk::NT_SUCCESS(status)) {
    ZVD_ERROR(kFunction,
              "Error Could not enable monitor hardware mouse rendering for monitor id:{}, size: "
              "{}, error:0x{:0x}",
              uid_, kCursorSize, static_cast<uint32_t>(status));
    return false;
  }
  ZVD_TRACE(kFunction, "Enabled hardware mouse rendering for monitor id:{}", uid_);
  return true;
}

// The record is stored before the push because UpdateTargetModes reads it again through
// Settings(). Without a swap chain the new record just waits for the next mode query.
void ZarnIndirectMonitor::UpdateMonitorInfo(const RuntimeMonitorEntry& entry) {
  constexpr const char* kFunction = "ZarnIndirectMonitor::UpdateMonitorInfo";
  ZVD_TRACE(kFunction, "Monitor info updates: {}", uid_);
  {
    std::lock_guard lock(settingsMutex_);
    settings_ = entry;
  }
  bool assigned;
  {
    // Only the answer is taken under the lock. New modes can make the system reassign the swap
    // chain, and those callbacks need this mutex.
    std::lock_guard lock(processorMutex_);
    assigned = processor_ != nullptr;
  }
  if (assigned) {
    UpdateTargetModes();
  } else {
    ZVD_TRACE(kFunction,
              "NOT UPDATING Monitor id:{} updated, but no swap chain assigned - not updating "
              "target modes",
              uid_);
  }
}

void ZarnIndirectMonitor::UpdateTargetModes() {
  constexpr const char* kFunction = "ZarnIndirectMonitor::UpdateTargetModes";
  std::vector<wdk::IDDCX_TARGET_MODE> modes = GetTargetModes();
  wdk::IDARG_IN_UPDATEMODES in{};
  in.Reason = wdk::IDDCX_UPDATE_REASON_OTHER;
  in.TargetModeCount = static_cast<wdk::UINT>(modes.size());
  // IddCx reads straight from the local vector, so it has to live until the call returns.
  in.pTargetModes = modes.data();
  if (wdk::IddCxMonitorUpdateModes(monitor_, &in) != wdk::STATUS_SUCCESS)
    ZVD_ERROR(kFunction, "Failed to update modes on monitor: {}", uid_);
  ZVD_TRACE(kFunction, "Modes updated on monitor: {}", uid_);
}
