#pragma once

// The display scale (100 %, 125 %, ...) of one display source: read from the display
// configuration's relative steps and the monitor's effective DPI, set by step and verified by
// reading it back. Free functions of DisplayTools; each logs on the component its caller passes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "win32/Display.h"
#include "win32/DisplayConfig.h"
#include "zarn/base/Logger.h"

namespace zarn::DisplayTools {

// The scales a display can have, in percent; an absolute index points into this table.
inline constexpr std::array<uint32_t, 12> kDpiScalePercents = {100, 125, 150, 175, 200, 225,
                                                               250, 300, 350, 400, 450, 500};

struct DpiScaleInfo {
  win32::LUID adapterId{};
  uint32_t sourceId = 0;
  std::u16string targetDevicePath;
  // The steps the display configuration answers, relative to the recommended scale.
  int32_t minRel = 0;
  int32_t curRel = 0;
  int32_t maxRel = 0;
  uint32_t effectivePercent = 0;
  int32_t nearestIdx = 0;
  int32_t recommendedIdx = 0;
  // Equal to nearestIdx when read; kept by callers that restore the scale.
  int32_t currentIdx = 0;
};

struct DpiIndexMatch {
  int32_t index = 0;
  int64_t distance = 0;  // in percent; 0: the percentage is a table value
};

// The table entry nearest to `percent`; a tie goes to the lower index.
DpiIndexMatch NearestDpiScaleIndex(uint32_t percent);
// Empty when the scale cannot be read (no monitor handle, no effective DPI, a failed or
// implausible display configuration answer).
std::optional<DpiScaleInfo> GetDpiScale(const win32::LUID& adapterId, uint32_t sourceId,
                                        const std::u16string& targetDevicePath,
                                        win32::HMONITOR monitor, const LogComponentPtr& log);
std::optional<DpiScaleInfo> GetDpiScaleForMonitor(win32::HMONITOR monitor,
                                                  const LogComponentPtr& log);
// Asks for a step relative to the recommended scale.
bool SetDpiScale(const win32::LUID& adapterId, uint32_t sourceId, int32_t step,
                 const LogComponentPtr& log);
// Puts the display of the monitor device path at the table entry (or at the nearest step its
// range allows), in two attempts; sleeps at most 1 s in all.
bool ApplyDpiScale(const std::u16string& targetDevicePath, uint32_t absoluteIdx,
                   const LogComponentPtr& log);

using SetThreadDpiAwarenessContextFn =
    win32::DPI_AWARENESS_CONTEXT (*)(win32::DPI_AWARENESS_CONTEXT);
using GetDpiForMonitorFn = win32::HRESULT (*)(win32::HMONITOR, win32::MONITOR_DPI_TYPE,
                                              win32::UINT*, win32::UINT*);
// Looked up once per process from the system directory; null when not there.
SetThreadDpiAwarenessContextFn GetSetThreadDpiAwarenessContext();
GetDpiForMonitorFn GetGetDpiForMonitor();

}  // namespace zarn::DisplayTools
