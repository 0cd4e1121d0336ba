#pragma once

// The display configuration paths (sources, targets, modes) as the display tools read, name,
// change and repair them. Free functions like the rest of DisplayTools; they keep no state and
// log on the "disptools" component unless given one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/DisplayConfig.h"
#include "zarn/base/Logger.h"

namespace zarn::DisplayTools {

struct PathsAndModes {
  std::vector<win32::DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<win32::DISPLAYCONFIG_MODE_INFO> modes;
};

// Both lists are empty after a failure.
struct DisplayConfig {
  std::vector<win32::DISPLAYCONFIG_MODE_INFO> modes;
  std::vector<win32::DISPLAYCONFIG_PATH_INFO> paths;
};

struct ActiveSource {
  win32::DISPLAYCONFIG_PATH_INFO path{};
  std::u16string gdiDeviceName;     // "\\.\DISPLAYn"
  std::u16string targetDevicePath;  // empty when the target could not be named
};

struct SourceInfo {
  win32::LUID adapterId{};
  uint32_t sourceId = 0;
  std::u16string targetDevicePath;
  std::u16string gdiDeviceName;
};

struct MonitorPosition {
  std::u16string gdiDeviceName;
  int32_t x = 0;
  int32_t y = 0;
};

// The active paths and their modes, sized by the system (three tries while the sizes change
// under us); `log` gets the failures.
PathsAndModes QueryActivePathsAndModes(const LogComponentPtr& log);
// One query with QDC_ALL_PATHS or QDC_ONLY_ACTIVE_PATHS into buffers of 4096 paths and modes.
DisplayConfig QueryDisplayPaths(uint32_t flags);
// "{low}:{high}:{source}" of an adapter's source; empty when the source cannot be named.
std::u16string GetSourceKey(const win32::LUID& adapter, uint32_t sourceId);
// The target's monitor device path; empty when the target cannot be named.
std::u16string GetTargetDevicePath(const win32::LUID& adapter, uint32_t targetId);
// Whether the source's display device shows the virtual monitor driver (also for sources no
// active path uses: the driver's adapter itself counts).
bool IsVirtualSource(const win32::LUID& adapter, uint32_t sourceId);
// The active paths whose source can be named, in the system's order.
std::vector<ActiveSource> ListActiveSources();
// Exact, case-sensitive matches; the log component is only used during the call.
std::optional<SourceInfo> FindActiveSourceByGdiName(const std::u16string& name,
                                                    const LogComponentPtr& log);
std::optional<SourceInfo> FindActiveSourceByTargetPath(const std::u16string& path,
                                                       const LogComponentPtr& log);
// Moves every listed monitor, or none: false (and nothing applied) when one of them has no
// active source or no source mode.
bool ApplyMonitorPositions(const std::vector<MonitorPosition>& positions);
// Puts the display settings stored in the registry in force again.
bool ResetDisplaySettings();
// The path table at DEBUG, three lines a path.
void DumpPaths(const std::vector<win32::DISPLAYCONFIG_PATH_INFO>& paths);

// ---- Repairing the virtual monitors' paths ----

struct PathsToEnable {
  std::vector<win32::DISPLAYCONFIG_PATH_INFO> paths;
  bool changed = false;
};

struct SourceUse {
  win32::LUID adapterId{};
  uint32_t sourceId = 0;
  bool isVirtual = false;  // the path's target is a monitor of the virtual monitor driver
};

struct PathEntry {
  win32::LUID adapterId{};
  uint32_t sourceId = 0;
  // Numbers the distinct target monitors 1, 2, ... by first appearance; 0: not known.
  int32_t targetNumber = 0;
  bool active = false;
  bool isVirtual = false;
};

// Pairs (path to switch off, path to switch on), indices into the path list.
using CloneSeparationPlan = std::vector<std::pair<size_t, size_t>>;

// True while some active monitor cannot yet be told virtual or physical.
bool IsMonitorClassificationIncomplete();
// Every path, with the first free inactive path of each disconnected virtual monitor switched
// on and every mode index cleared.
PathsToEnable ComputePathsToEnable(const std::vector<win32::DISPLAYCONFIG_PATH_INFO>& paths);
// True when disconnected virtual monitors were switched on.
bool ApplyTopology();
void DumpPostFailureTopology();
// Whether a virtual monitor shares its source with another display; empty while that cannot
// be told.
std::optional<bool> IsVirtualDisplayCloned();
bool HasClonedVirtualSource(const std::vector<SourceUse>& uses);
// Moves cloned virtual monitors to sources of their own.
bool SeparateClonedVirtualDisplay();
CloneSeparationPlan PlanCloneSeparation(const std::vector<PathEntry>& entries);

}  // namespace zarn::DisplayTools
