/*
 * Reads and changes the display topology through the Windows display configuration API: which
 * sources drive which targets, where monitors sit, and whether a virtual display is cloned. The
 * changing functions share one pattern: query paths, work out a new set in memory, then hand it
 * over in one SetDisplayConfig call. The decisions on clones are made by functions that work on
 * plain entries and call no system function. Sources are identified by adapter LUID and source id
 * together, targets by their device path. A path that cannot be named is skipped, treated as not
 * virtual or makes the answer unknown, depending on the caller.
 */
#include "zarn/display/tools/DisplayTopology.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "win32/Display.h"
#include "win32/Errors.h"
#include "zarn/base/StringUtils.h"
#include "zarn/display/tools/DisplayTools.h"
#include "zarn/display/tools/VirtualMonitorDevice.h"

namespace zarn::DisplayTools {
namespace {

// Fixed capacities for QueryDisplayPaths; QueryActive asks the system for the sizes instead.
constexpr size_t kMaxPaths = 4096;
constexpr size_t kMaxModes = 4096;
// Bounds the retries when the configuration keeps growing between the size query and the read.
constexpr int kQueryAttempts = 3;

// Stops at the capacity, since a full name field need not be terminated.
std::u16string Text(const win32::WCHAR* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return std::u16string(text, n);
}

// An adapter LUID is one 64-bit value in two halves; both must match.
bool SameLuid(const win32::LUID& a, const win32::LUID& b) {
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

bool Active(const win32::DISPLAYCONFIG_PATH_INFO& path) {
  return (path.flags & win32::DISPLAYCONFIG_PATH_ACTIVE) != 0;
}

// The source-name answer, or the request's result.
std::optional<std::u16string> SourceName(const win32::LUID& adapter, uint32_t sourceId,
                                         win32::LONG* result) {
  // The header tells the system which structure follows, how large it is and which source is
  // meant; it must be filled in before the call.
  win32::DISPLAYCONFIG_SOURCE_DEVICE_NAME name{};
  name.header.type = win32::DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
  name.header.size = sizeof(name);
  name.header.adapterId = adapter;
  name.header.id = sourceId;
  *result = win32::DisplayConfigGetDeviceInfo(&name.header);
  if (*result != 0) return std::nullopt;
  return Text(name.viewGdiDeviceName, win32::CCHDEVICENAME);
}

// Same contract as SourceName: `result` is set either way, and no value means the request failed.
// A successful answer can still be an empty path, so callers test for both.
std::optional<std::u16string> TargetPath(const win32::LUID& adapter, uint32_t targetId,
                                         win32::LONG* result) {
  win32::DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
  name.header.type = win32::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
  name.header.size = sizeof(name);
  name.header.adapterId = adapter;
  name.header.id = targetId;
  *result = win32::DisplayConfigGetDeviceInfo(&name.header);
  if (*result != 0) return std::nullopt;
  return Text(name.monitorDevicePath, std::size(name.monitorDevicePath));
}

// The active paths and modes sized by the system; `log` null: failures are not logged.
std::optional<PathsAndModes> QueryActive(const LogComponentPtr& log) {
  // The sizes are asked for again on each attempt, because a display added after the size query
  // makes the buffers too small.
  for (int attempt = 1; attempt <= kQueryAttempts; ++attempt) {
    win32::UINT numPaths = 0;
    win32::UINT numModes = 0;
    if (win32::GetDisplayConfigBufferSizes(win32::QDC_ONLY_ACTIVE_PATHS, &numPaths, &numModes) !=
        0) {
      if (log) log->Log(Logger::Error, "GetDisplayConfigBufferSizes failed");
      return std::nullopt;
    }
    PathsAndModes out;
    out.paths.resize(numPaths);
    out.modes.resize(numModes);
    // The buffers must not be null even when empty.
    win32::DISPLAYCONFIG_PATH_INFO nopath{};
    // Dummy entries that only supply a valid address when a count is 0; they are never copied into
    // the result.
    win32::DISPLAYCONFIG_MODE_INFO nomode{};
    const win32::LONG result = win32::QueryDisplayConfig(
        win32::QDC_ONLY_ACTIVE_PATHS, &numPaths, out.paths.empty() ? &nopath : out.paths.data(),
        &numModes, out.modes.empty() ? &nomode : out.modes.data(), nullptr);
    // On the last attempt this condition is false, so a buffer that is still too small is logged
    // and reported like the other errors.
    if (result == static_cast<win32::LONG>(win32::ERROR_INSUFFICIENT_BUFFER) &&
        attempt < kQueryAttempts)
      continue;
    if (result != 0) {
      if (log) log->Log(Logger::Error, "QueryDisplayConfig failed: {}", result);
      return std::nullopt;
    }
    // The call rewrites the counts with what it filled in. Shrinking to them drops zeroed entries
    // at the end that would look like real paths.
    out.paths.resize(std::min<size_t>(numPaths, out.paths.size()));
    out.modes.resize(std::min<size_t>(numModes, out.modes.size()));
    return out;
  }
  return std::nullopt;
}

// Returns the first match in path order. A cloned source appears once for each of its targets, so
// a search by GDI name yields the target of its first path.
std::optional<SourceInfo> FindActiveSource(
    const std::function<bool(const ActiveSource&)>& matches) {
  for (const ActiveSource& source : ListActiveSources()) {
    if (!matches(source)) continue;
    return SourceInfo{source.path.sourceInfo.adapterId, source.path.sourceInfo.id,
                      source.targetDevicePath, source.gdiDeviceName};
  }
  return std::nullopt;
}

}  // namespace

// A null logger is replaced by the display tools' own. A failed query gives empty lists, which the
// caller cannot tell from a system without active paths.
PathsAndModes QueryActivePathsAndModes(const LogComponentPtr& log) {
  return QueryActive(log ? log : GetLogger()).value_or(PathsAndModes{});
}

// Takes the QDC flags of the caller and reads in one call with no retry.
DisplayConfig QueryDisplayPaths(uint32_t flags) {
  DisplayConfig out;
  out.paths.resize(kMaxPaths);
  out.modes.resize(kMaxModes);
  // In and out: the capacity before the call, the number of entries filled in after it.
  win32::UINT numPaths = kMaxPaths;
  win32::UINT numModes = kMaxModes;
  const win32::LONG result = win32::QueryDisplayConfig(flags, &numPaths, out.paths.data(),
                                                       &numModes, out.modes.data(), nullptr);
  if (result != 0) {
    GetLogger()->Log(Logger::Error, "QueryDisplayConfig failed: {}", result);
    return {};
  }
  out.paths.resize(std::min<size_t>(numPaths, kMaxPaths));
  out.modes.resize(std::min<size_t>(numModes, kMaxModes));
  return out;
}

// The key has the form low:high:source, for instance "5:0:1" for LUID low part 5, high part 0 and
// source 1. The name is requested only to confirm that the system knows the source; an empty key
// means it does not.
std::u16string GetSourceKey(const win32::LUID& adapter, uint32_t sourceId) {
  win32::LONG result = 0;
  if (!SourceName(adapter, sourceId, &result)) {
    GetLogger()->Log(Logger::Error, "DisplayConfigGetDeviceInfo failed: {}", result);
    return {};
  }
  return Utf8ToWide(fmt::format("{}:{}:{}", static_cast<uint32_t>(adapter.LowPart),
                                static_cast<int32_t>(adapter.HighPart), sourceId));
}

// Returns an empty string after logging a failure, so callers can test for emptiness alone.
std::u16string GetTargetDevicePath(const win32::LUID& adapter, uint32_t targetId) {
  win32::LONG result = 0;
  auto path = TargetPath(adapter, targetId, &result);
  if (!path) {
    GetLogger()->Log(Logger::Error, "DisplayConfigGetDeviceInfo failed: {}", result);
    return {};
  }
  return *path;
}

// A source whose name cannot be read counts as not virtual.
bool IsVirtualSource(const win32::LUID& adapter, uint32_t sourceId) {
  win32::LONG result = 0;
  const auto name = SourceName(adapter, sourceId, &result);
  if (!name) {
    GetLogger()->Log(Logger::Error, "DisplayConfigGetDeviceInfo failed: {}", result);
    return false;
  }
  return IsVirtualMonitorDisplayDevice(*name);
}

std::vector<ActiveSource> ListActiveSources() {
  std::vector<ActiveSource> out;
  // The null logger keeps this query silent.
  const auto config = QueryActive(nullptr);
  if (!config) return out;
  for (const auto& path : config->paths) {
    if (!Active(path)) continue;
    win32::LONG result = 0;
    auto name = SourceName(path.sourceInfo.adapterId, path.sourceInfo.id, &result);
    // A source without a GDI name is left out, while one without a readable target stays with an
    // empty target path.
    if (!name) continue;
    auto target = TargetPath(path.targetInfo.adapterId, path.targetInfo.id, &result);
    out.push_back(ActiveSource{path, std::move(*name), target.value_or(std::u16string())});
  }
  return out;
}

std::optional<SourceInfo> FindActiveSourceByGdiName(const std::u16string& name,
                                                    const LogComponentPtr&) {
  return FindActiveSource([&](const ActiveSource& s) { return s.gdiDeviceName == name; });
}

std::optional<SourceInfo> FindActiveSourceByTargetPath(const std::u16string& path,
                                                       const LogComponentPtr&) {
  // Sources with an unreadable target carry an empty path, so an empty search string would match
  // one of them by accident.
  if (path.empty()) return std::nullopt;
  return FindActiveSource([&](const ActiveSource& s) { return s.targetDevicePath == path; });
}

// Positions are written into one queried configuration and applied together. If a monitor cannot
// be resolved, the function returns before SetDisplayConfig, so no monitor moves. Monitors that
// are not listed keep the position they were queried with.
bool ApplyMonitorPositions(const std::vector<MonitorPosition>& positions) {
  const auto log = GetLogger();
  PathsAndModes config = QueryActivePathsAndModes(log);
  if (config.paths.empty()) {
    log->Log(Logger::Error, "Could not query display config for positioning");
    return false;
  }
  for (const MonitorPosition& position : positions) {
    const std::string name = WideToUtf8(position.gdiDeviceName);
    // Queries the active sources again for each position, while `config` stays the snapshot taken
    // at the start. The ids found here must still occur in that snapshot.
    const auto source = FindActiveSourceByGdiName(position.gdiDeviceName, log);
    if (!source) {
      log->Log(Logger::Error, "No active source for monitor: {}", name);
      return false;
    }
    // Source and target modes share one array and ids are unique only within an adapter, so type,
    // adapter and id must all match.
    const auto mode = std::find_if(config.modes.begin(), config.modes.end(), [&](const auto& m) {
      return m.infoType == win32::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE &&
             SameLuid(m.adapterId, source->adapterId) && m.id == source->sourceId;
    });
    if (mode == config.modes.end()) {
      log->Log(Logger::Error, "No source mode for monitor: {}", name);
      return false;
    }
    mode->sourceMode.position = {position.x, position.y};
  }
  // The supplied paths and modes are used as they are, and SDC_ALLOW_CHANGES lets the system
  // adjust them where it cannot set them exactly.
  const win32::LONG result = win32::SetDisplayConfig(
      static_cast<win32::UINT>(config.paths.size()), config.paths.data(),
      static_cast<win32::UINT>(config.modes.size()), config.modes.data(),
      win32::SDC_APPLY | win32::SDC_USE_SUPPLIED_DISPLAY_CONFIG | win32::SDC_ALLOW_CHANGES);
  if (result != 0) {
    log->Log(Logger::Error, "Could not apply monitor positions: {}", result);
    return false;
  }
  return true;
}

bool ResetDisplaySettings() {
  // With no device and no mode, Windows goes back to the settings stored in the registry,
  // including changes staged with CDS_NORESET.
  const win32::LONG result = win32::ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr);
  if (result != win32::DISP_CHANGE_SUCCESSFUL) {
    GetLogger()->Log(Logger::Error, "ChangeDisplaySettingsEx failed: {:x}",
                     static_cast<uint32_t>(result));
    return false;
  }
  return true;
}

void DumpPaths(const std::vector<win32::DISPLAYCONFIG_PATH_INFO>& paths) {
  const auto log = GetLogger();
  for (size_t i = 0; i < paths.size(); ++i) {
    // Checked before each path, because the names and keys below cost several system requests that
    // would be wasted with Debug off.
    if (!log->IsEnabled(Logger::Debug)) return;
    const auto& p = paths[i];
    log->Log(Logger::Debug, "Path:{}, Flags::{}, Source:{}, Target:{}, Status:{}, Virtual:{}", i,
             p.flags, WideToUtf8(GetSourceKey(p.sourceInfo.adapterId, p.sourceInfo.id)),
             WideToUtf8(GetTargetDevicePath(p.targetInfo.adapterId, p.targetInfo.id)),
             p.targetInfo.statusFlags, IsVirtualSource(p.sourceInfo.adapterId, p.sourceInfo.id));
    // The index field can hold two 16-bit values, so it is shown whole and split. 0x00020001
    // prints as 131073, then 2 from the upper half and 1 from the lower.
    log->Log(Logger::Debug, " Source: ModeInfoIndex={}, SourceModeInfo:{} CloneGroup:{}",
             p.sourceInfo.modeInfoIdx, p.sourceInfo.modeInfoIdx >> 16,
             p.sourceInfo.modeInfoIdx & 0xFFFF);
    log->Log(Logger::Debug, " Target: ModeInfoIndex:{}, DesktopModeInfoIndex:{}",
             p.targetInfo.modeInfoIdx, p.targetInfo.modeInfoIdx & 0xFFFF);
  }
}

// ---- Repair ----

bool IsMonitorClassificationIncomplete() {
  // The outer loop walks display devices and the inner one their monitors. The first active
  // monitor without a classification ends both with true; running out of devices gives false.
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    if (!win32::EnumDisplayDevicesW(nullptr, i, &device, 0)) return false;
    const std::u16string deviceName = Text(device.DeviceName, std::size(device.DeviceName));
    for (win32::DWORD n = 0;; ++n) {
      win32::DISPLAY_DEVICEW monitor{};
      monitor.cb = sizeof(monitor);
      if (!win32::EnumDisplayDevicesW(deviceName.c_str(), n, &monitor,
                                      win32::EDD_GET_DEVICE_INTERFACE_NAME))
        break;
      if ((monitor.StateFlags & win32::DISPLAY_DEVICE_ACTIVE) == 0) continue;
      // Tests whether there is an answer at all, not what it is: a monitor known not to be virtual
      // counts as classified.
      if (!IsVirtualMonitorInterface(Text(monitor.DeviceID, std::size(monitor.DeviceID))))
        return true;
    }
  }
}

// Picks inactive paths to switch on so that each virtual source drives one target and no target is
// driven twice. It works greedily in path order. With sources 1 and 2 and idle targets A and B,
// listed as 1-A, 2-A, 1-B, 2-B, it enables 1-A and 2-B: 2-A fails because A is taken, 1-B because
// source 1 is.
PathsToEnable ComputePathsToEnable(const std::vector<win32::DISPLAYCONFIG_PATH_INFO>& paths) {
  // Targets already driven, by device path.
  std::set<std::u16string> activeTargets;
  // Virtual sources already in use, by GetSourceKey.
  std::set<std::u16string> usedVirtualSources;
  const auto noteActive = [&](const win32::DISPLAYCONFIG_PATH_INFO& p,
                              const std::u16string& device) {
    if (IsVirtualSource(p.sourceInfo.adapterId, p.sourceInfo.id))
      usedVirtualSources.insert(GetSourceKey(p.sourceInfo.adapterId, p.sourceInfo.id));
    activeTargets.insert(device);
  };
  // Active paths are noted in a pass of their own. Otherwise an inactive path listed earlier could
  // claim a source or target that a later active path already uses.
  for (const auto& p : paths) {
    if (!Active(p)) continue;
    const std::u16string device = GetTargetDevicePath(p.targetInfo.adapterId, p.targetInfo.id);
    if (!device.empty()) noteActive(p, device);
  }
  PathsToEnable out;
  out.paths = paths;
  for (auto& p : out.paths) {
    // The caller submits the paths without a mode array, so indices left from the query would
    // point at nothing. This is done for all paths, including those skipped below.
    p.sourceInfo.modeInfoIdx = win32::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    p.targetInfo.modeInfoIdx = win32::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    const std::u16string device = GetTargetDevicePath(p.targetInfo.adapterId, p.targetInfo.id);
    if (device.empty()) continue;
    if (Active(p)) {
      noteActive(p, device);
      continue;
    }
    // Only paths from virtual sources are switched on; an idle physical display stays off.
    if (!IsVirtualSource(p.sourceInfo.adapterId, p.sourceInfo.id)) continue;
    const std::u16string key = GetSourceKey(p.sourceInfo.adapterId, p.sourceInfo.id);
    if (usedVirtualSources.count(key) || activeTargets.count(device)) continue;
    // Replaces the flags as a whole instead of adding a bit to those from the query.
    p.flags = win32::DISPLAYCONFIG_PATH_ACTIVE;
    out.changed = true;
    // Claims both ends at once, so that later paths in this same loop see them as taken.
    activeTargets.insert(device);
    usedVirtualSources.insert(key);
  }
  return out;
}

// True only when a new topology was applied. False covers both nothing to enable and a refused
// change; the log tells them apart.
bool ApplyTopology() {
  const auto log = GetLogger();
  const DisplayConfig config = QueryDisplayPaths(win32::QDC_ALL_PATHS);
  PathsToEnable enable = ComputePathsToEnable(config.paths);
  if (log->IsEnabled(Logger::Debug)) {
    log->Log(Logger::Debug, "ActivePaths: ");
    DumpPaths(config.paths);
    log->Log(Logger::Debug, "PathsToEnable: ");
    DumpPaths(enable.paths);
  }
  if (!enable.changed) {
    log->Log(Logger::Debug, "Paths have not changed");
    return false;
  }
  // No modes are passed: with SDC_TOPOLOGY_SUPPLIED the system takes them from its database of
  // saved configurations.
  const win32::LONG result = win32::SetDisplayConfig(
      static_cast<win32::UINT>(enable.paths.size()), enable.paths.data(), 0, nullptr,
      win32::SDC_TOPOLOGY_SUPPLIED | win32::SDC_APPLY | win32::SDC_ALLOW_PATH_ORDER_CHANGES);
  if (result == 0) return true;
  log->Log(Logger::Error, "Could not set display: {}", result);
  if (log->IsEnabled(Logger::Debug)) DumpPostFailureTopology();
  return false;
}

void DumpPostFailureTopology() {
  // Queried afresh, because the lists held by the caller describe the state before the attempt.
  const DisplayConfig config = QueryDisplayPaths(win32::QDC_ALL_PATHS);
  GetLogger()->Log(Logger::Debug, "Post-failure topology ({} paths):", config.paths.size());
  DumpPaths(config.paths);
}

// Answers yes, no or unknown. One active target that cannot be read or classified makes the whole
// answer unknown, as it might be the virtual half of a clone.
std::optional<bool> IsVirtualDisplayCloned() {
  const DisplayConfig config = QueryDisplayPaths(win32::QDC_ONLY_ACTIVE_PATHS);
  std::vector<SourceUse> uses;
  for (const auto& p : config.paths) {
    if (!Active(p)) continue;
    win32::LONG result = 0;
    const auto device = TargetPath(p.targetInfo.adapterId, p.targetInfo.id, &result);
    if (!device) return std::nullopt;
    bool isVirtual = false;
    // A target with an empty path is counted as not virtual. It still counts as a use of its
    // source, so a virtual display sharing that source is seen as cloned.
    if (!device->empty()) {
      const auto known = IsVirtualMonitorInterface(*device);
      if (!known) return std::nullopt;
      isVirtual = *known;
    }
    uses.push_back(SourceUse{p.sourceInfo.adapterId, p.sourceInfo.id, isVirtual});
  }
  return HasClonedVirtualSource(uses);
}

namespace {

using SourceId = std::pair<uint64_t, uint32_t>;

// Packs the LUID into one ordered number that can serve as a map key: high part 1 and low part 2
// give 0x100000002. The source id stays separate, since it is unique only within its adapter.
SourceId IdOf(const win32::LUID& adapter, uint32_t source) {
  return {(static_cast<uint64_t>(static_cast<uint32_t>(adapter.HighPart)) << 32) |
              static_cast<uint32_t>(adapter.LowPart),
          source};
}

}  // namespace

// Each entry is one active path, so a source that occurs twice shows the same picture on two
// targets. Two physical monitors sharing a source do not count; at least one use must be virtual.
bool HasClonedVirtualSource(const std::vector<SourceUse>& uses) {
  struct Group {
    size_t count = 0;
    bool anyVirtual = false;
  };
  std::map<SourceId, Group> groups;
  for (const SourceUse& use : uses) {
    // operator[] creates an empty group the first time a source is seen.
    Group& g = groups[IdOf(use.adapterId, use.sourceId)];
    ++g.count;
    g.anyVirtual = g.anyVirtual || use.isVirtual;
  }
  return std::any_of(groups.begin(), groups.end(),
                     [](const auto& g) { return g.second.count > 1 && g.second.anyVirtual; });
}

// Returns pairs of entry indices: the active path to switch off and the inactive path to switch on
// for the same target. Say entry 0 is physical and active on source 1, entry 1 virtual and active
// on source 1, and entry 2 the same virtual target, inactive, on source 2. The plan is then the
// single pair (1, 2).
CloneSeparationPlan PlanCloneSeparation(const std::vector<PathEntry>& entries) {
  struct Use {
    size_t count = 0;
    bool anyPhysical = false;
  };
  std::set<SourceId> usedSources;
  std::map<SourceId, Use> uses;
  // Sources are counted before any choice is made, so a path early in the list already knows about
  // sharers and used sources further down.
  for (const PathEntry& e : entries) {
    if (!e.active) continue;
    const SourceId id = IdOf(e.adapterId, e.sourceId);
    usedSources.insert(id);
    Use& u = uses[id];
    ++u.count;
    u.anyPhysical = u.anyPhysical || !e.isVirtual;
  }
  // Sources shared by virtual displays alone, where one display has already been chosen to stay.
  std::set<SourceId> keptVirtualOnly;
  CloneSeparationPlan plan;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PathEntry& e = entries[i];
    if (!e.active || !e.isVirtual) continue;
    const SourceId id = IdOf(e.adapterId, e.sourceId);
    const Use& u = uses[id];
    // The count is not lowered as displays are moved away. With one physical and two virtual
    // displays on a source, both virtual ones are therefore moved.
    if (u.count <= 1) continue;
    // Without a physical display in the group, the first virtual one keeps the source and the rest
    // move. With one, the physical display keeps it and no virtual display stays by choice.
    if (!u.anyPhysical && !keptVirtualOnly.count(id)) {
      keptVirtualOnly.insert(id);
      continue;
    }
    // 0 marks a target whose device path is not known, so no other path can be matched to it.
    if (e.targetNumber == 0) continue;
    for (size_t j = 0; j < entries.size(); ++j) {
      const PathEntry& c = entries[j];
      // A candidate must lead to the same target and be idle, so the display keeps its monitor and
      // changes only its source.
      if (j == i || c.active || !c.isVirtual || c.targetNumber != e.targetNumber) continue;
      const SourceId free = IdOf(c.adapterId, c.sourceId);
      if (usedSources.count(free)) continue;
      // Reserved at once, or the next cloned display could be given the same source and end up
      // cloned again. If no candidate is free, the display stays where it is and adds no pair.
      usedSources.insert(free);
      plan.emplace_back(i, j);
      break;
    }
  }
  return plan;
}

// Switches cloned virtual displays to free sources. All paths are queried, not just the active
// ones, because the replacement for a path is an inactive one.
bool SeparateClonedVirtualDisplay() {
  const auto log = GetLogger();
  const DisplayConfig config = QueryDisplayPaths(win32::QDC_ALL_PATHS);
  std::vector<PathEntry> entries;
  std::map<std::u16string, std::pair<int32_t, bool>> targets;  // device path -> number, virtual
  for (const auto& p : config.paths) {
    // Starts with target number 0 and not virtual, which is what remains when the device path
    // cannot be read.
    PathEntry e{p.sourceInfo.adapterId, p.sourceInfo.id, 0, Active(p), false};
    win32::LONG result = 0;
    const auto device = TargetPath(p.targetInfo.adapterId, p.targetInfo.id, &result);
    if (device && !device->empty()) {
      // Paths to the same device path share one number and one classification, which is how the
      // plan recognises alternatives for a target. Numbers start at 1 in order of first
      // appearance, leaving 0 for unknown.
      auto it = targets.find(*device);
      if (it == targets.end()) {
        // An unknown classification counts as not virtual, so such a display is not moved.
        const bool isVirtual = IsVirtualMonitorInterface(*device).value_or(false);
        it = targets
                 .emplace(*device,
                          std::make_pair(static_cast<int32_t>(targets.size() + 1), isVirtual))
                 .first;
      }
      e.targetNumber = it->second.first;
      e.isVirtual = it->second.second;
    }
    // Added even for an unreadable target: the plan refers to entries by index, and these must be
    // the same as the indices in config.paths.
    entries.push_back(e);
  }
  const CloneSeparationPlan plan = PlanCloneSeparation(entries);
  // An empty plan also results when nothing is cloned, so call this only once a clone has been
  // found.
  if (plan.empty()) {
    log->Log(Logger::Error, "No free source available to separate cloned virtual display");
    return false;
  }
  std::vector<win32::DISPLAYCONFIG_PATH_INFO> paths = config.paths;
  for (auto& p : paths) {
    // No mode array is passed below, so the queried indices must not be used.
    p.sourceInfo.modeInfoIdx = win32::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    p.targetInfo.modeInfoIdx = win32::DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  }
  for (const auto& [off, on] : plan) {
    // Only the active bit is changed; the other flags of both paths stay as queried.
    paths[off].flags &= ~win32::DISPLAYCONFIG_PATH_ACTIVE;
    paths[on].flags |= win32::DISPLAYCONFIG_PATH_ACTIVE;
  }
  win32::LONG result = win32::SetDisplayConfig(
      static_cast<win32::UINT>(paths.size()), paths.data(), 0, nullptr,
      win32::SDC_TOPOLOGY_SUPPLIED | win32::SDC_APPLY | win32::SDC_ALLOW_PATH_ORDER_CHANGES);
  // The first call depends on saved modes for exactly this topology, and a combination not used
  // before may have none. The second call lets the system work modes out and saves the result in
  // its database.
  if (result == static_cast<win32::LONG>(win32::ERROR_GEN_FAILURE)) {
    log->Log(Logger::Info,
             "No saved modes for separated display topology, retrying with computed modes");
    result = win32::SetDisplayConfig(
        static_cast<win32::UINT>(paths.size()), paths.data(), 0, nullptr,
        win32::SDC_USE_SUPPLIED_DISPLAY_CONFIG | win32::SDC_APPLY | win32::SDC_SAVE_TO_DATABASE);
  }
  // Checks the result of whichever call ran last; errors other than ERROR_GEN_FAILURE come here
  // without a retry.
  if (result != 0) {
    log->Log(Logger::Error, "Could not separate cloned virtual display: {}", result);
    return false;
  }
  return true;
}

}  // namespace zarn::DisplayTools
