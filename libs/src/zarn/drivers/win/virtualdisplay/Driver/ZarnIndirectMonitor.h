#pragma once

// One virtual monitor: answers the class extension's mode questions from its own copy of its
// settings entry, hands each assigned swap chain to a processor, and declares a hardware
// cursor when its entry asks for one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wdk/IddCx.h"
#include "zarn/drivers/win/virtualdisplay/Driver/RuntimeSettings.h"
#include "zarn/drivers/win/virtualdisplay/Driver/SwapChainProcessor.h"

// Modes of width w, height h and refresh r: the monitor's (origin driver) and the target's.
wdk::IDDCX_MONITOR_MODE CreateIddCxMonitorMode(uint32_t width, uint32_t height, uint32_t refresh);
wdk::IDDCX_TARGET_MODE CreateIddCxTargetMode(uint32_t width, uint32_t height, uint32_t refresh);

class ZarnIndirectMonitor {
 public:
  ZarnIndirectMonitor(wdk::IDDCX_MONITOR monitor, uint32_t uid, const RuntimeMonitorEntry& entry);
  virtual ~ZarnIndirectMonitor();
  ZarnIndirectMonitor(const ZarnIndirectMonitor&) = delete;
  ZarnIndirectMonitor& operator=(const ZarnIndirectMonitor&) = delete;

  wdk::NTSTATUS OnMonitorGetDefaultModes(const wdk::IDARG_IN_GETDEFAULTDESCRIPTIONMODES* in,
                                         wdk::IDARG_OUT_GETDEFAULTDESCRIPTIONMODES* out);
  wdk::NTSTATUS OnMonitorGetQueryTargetModes(const wdk::IDARG_IN_QUERYTARGETMODES* in,
                                             wdk::IDARG_OUT_QUERYTARGETMODES* out);
  std::vector<wdk::IDDCX_TARGET_MODE> GetTargetModes();
  wdk::NTSTATUS OnAssignSwapChain(wdk::IDDCX_SWAPCHAIN swapChain, win32::HANDLE newFrameEvent,
                                  win32::LUID renderAdapter);
  wdk::NTSTATUS OnUnassignSwapChain();
  bool EnableHardwareCursor();
  void UpdateMonitorInfo(const RuntimeMonitorEntry& entry);
  void UpdateTargetModes();

  uint32_t Uid() const { return uid_; }
  wdk::IDDCX_MONITOR Handle() const { return monitor_; }

 private:
  // A consistent copy of the settings, which UpdateMonitorInfo may replace meanwhile.
  RuntimeMonitorEntry Settings();

  wdk::IDDCX_MONITOR monitor_;
  std::mutex settingsMutex_;
  RuntimeMonitorEntry settings_;
  win32::HANDLE cursorEvent_;
  uint32_t uid_;
  // Assignment, unassignment and destruction replace the processor one at a time.
  std::mutex processorMutex_;
  std::unique_ptr<SwapChainProcessor> processor_;
};
