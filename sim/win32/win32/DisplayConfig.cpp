/*
 * Answers the display configuration calls from one of two sources: a scripted topology when one is
 * set, otherwise the simulated monitors. Current builds the path and mode arrays that the size and
 * query calls share, while the device info calls look up names, levels and scales by the same ids.
 * The setting calls change the script's active paths, the monitors' positions or their scale step,
 * and write their outcome to a journal. The script and both journals sit behind one mutex that is
 * not recursive, so no helper that takes it may be called while it is held.
 */
#include "win32/DisplayConfig.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/internal/Call.h"
#include "win32/internal/DeviceNodes.h"
#include "win32/internal/Display.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// Keeps target ids apart from source ids: the monitor at index 2 has source id 2 and target id
// 0x102.
constexpr UINT kTargetIdBase = 0x100;

// The mutex guards all the other members; an empty topology means the answers come from the
// monitors.
struct State {
  std::mutex mutex;
  std::optional<sim::DisplayTopology> topology;
  // SetDisplayConfig calls in the order they finished, failed ones included.
  std::vector<sim::DisplayConfigChange> journal;
  // Attempts to set a DPI scale, failed ones included; null requests and other request types are
  // not entered.
  std::vector<sim::DpiScaleChange> dpiJournal;
};

// The state is allocated once and never freed, so it stays usable while other statics are being
// destroyed. The reset handler is registered inside the initializer and therefore only once; it
// empties the contents and keeps the object, so references to it stay valid.
State& Config() {
  static State* state = [] {
    auto* s = new State;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->topology.reset();
      s->journal.clear();
      s->dpiJournal.clear();
    });
    return s;
  }();
  return *state;
}

struct Configuration {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};

// A negative width or height becomes 0, since the cast to UINT would otherwise turn it into a huge
// size. Zeroing the whole record first leaves no indeterminate bytes for the caller to copy.
DISPLAYCONFIG_MODE_INFO SourceMode(LUID adapter, UINT id, LONG x, LONG y, LONG width, LONG height) {
  DISPLAYCONFIG_MODE_INFO mode;
  std::memset(&mode, 0, sizeof(mode));
  mode.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
  mode.id = id;
  mode.adapterId = adapter;
  mode.sourceMode = {static_cast<UINT>(std::max<LONG>(width, 0)),
                     static_cast<UINT>(std::max<LONG>(height, 0)),
                     4,
                     {x, y}};
  return mode;
}

// One active path and two modes per monitor.
Configuration FromMonitors(const std::vector<detail::MonitorRecord>& monitors) {
  Configuration c;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const UINT index = static_cast<UINT>(i);
    DISPLAYCONFIG_PATH_INFO path;
    std::memset(&path, 0, sizeof(path));
    // The mode indexes rely on the push order below, source mode first and target mode second: the
    // monitor at index 1 owns modes 2 and 3. Pushing anything else in between would break these
    // links.
    path.sourceInfo = {sim::kDisplayAdapterLuid, index, 2 * index, 1};
    path.targetInfo.adapterId = sim::kDisplayAdapterLuid;
    path.targetInfo.id = kTargetIdBase + index;
    path.targetInfo.modeInfoIdx = 2 * index + 1;
    path.targetInfo.refreshRate = {m.setup.refreshHz, 1};
    path.targetInfo.targetAvailable = TRUE;
    path.flags = DISPLAYCONFIG_PATH_ACTIVE;
    c.paths.push_back(path);
    c.modes.push_back(SourceMode(sim::kDisplayAdapterLuid, index, m.setup.x, m.setup.y,
                                 m.setup.width, m.setup.height));
    // Only the type, id and adapter are filled in; the rest of the target mode stays zero. The
    // refresh rate is found in the path, as the fraction refreshHz / 1.
    DISPLAYCONFIG_MODE_INFO target;
    std::memset(&target, 0, sizeof(target));
    target.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    target.id = kTargetIdBase + index;
    target.adapterId = sim::kDisplayAdapterLuid;
    c.modes.push_back(target);
  }
  return c;
}

// The script's paths; the sources of active paths get one source mode each, side by side. The
// source mode index sits in the high 16 bits of the source's mode index word, the clone group
// (the source's position among the active ones) in the low 16 bits.
Configuration FromScript(const sim::DisplayTopology& t, bool activeOnly) {
  Configuration c;
  // Indexed by source position in the script; SIZE_MAX marks a source that has no mode.
  std::vector<size_t> modeOfSource(t.sources.size(), SIZE_MAX);
  // This pass has to finish before paths are built, because an inactive path also reports its
  // source's mode when another path, perhaps a later one, makes that source active.
  for (const auto& p : t.paths) {
    // The last test lets two active paths from one source share a single mode, which is how a
    // clone shows up.
    if (!p.active || p.source >= t.sources.size() || modeOfSource[p.source] != SIZE_MAX) continue;
    modeOfSource[p.source] = c.modes.size();
    const auto& s = t.sources[p.source];
    // The x position is computed from the count before the push, so the first three modes start at
    // 0, 1920 and 3840.
    c.modes.push_back(
        SourceMode(s.adapter, s.id, static_cast<LONG>(1920 * c.modes.size()), 0, 1920, 1080));
  }
  for (const auto& p : t.paths) {
    if (activeOnly && !p.active) continue;
    // A path that points outside the source or target list is left out without an error, so the
    // result can hold fewer paths than the script.
    if (p.source >= t.sources.size() || p.target >= t.targets.size()) continue;
    DISPLAYCONFIG_PATH_INFO path;
    std::memset(&path, 0, sizeof(path));
    const auto& s = t.sources[p.source];
    const auto& target = t.targets[p.target];
    const size_t mode = modeOfSource[p.source];
    path.sourceInfo.adapterId = s.adapter;
    path.sourceInfo.id = s.id;
    // The source with mode 1 gets 0x00010001. FromMonitors stores a plain index in this word
    // instead, so the two kinds of answer are read differently.
    path.sourceInfo.modeInfoIdx = mode == SIZE_MAX
                                      ? DISPLAYCONFIG_PATH_MODE_IDX_INVALID
                                      : static_cast<UINT>((mode << 16) | (mode & 0xFFFF));
    path.targetInfo.adapterId = target.adapter;
    path.targetInfo.id = target.id;
    // A script yields source modes only, so there is no target mode to point at.
    path.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    path.targetInfo.refreshRate = {60, 1};
    path.targetInfo.targetAvailable = TRUE;
    path.flags = (p.active ? DISPLAYCONFIG_PATH_ACTIVE : 0) | p.extraFlags;
    c.paths.push_back(path);
  }
  return c;
}

// Takes exactly one of the two flags; with further bits set the result is empty, which callers
// report as ERROR_CALL_NOT_IMPLEMENTED. For monitors both flags give the same answer, since each
// of their paths is active.
std::optional<Configuration> Current(UINT flags) {
  if (flags != QDC_ONLY_ACTIVE_PATHS && flags != QDC_ALL_PATHS) return std::nullopt;
  if (auto topology = detail::ScriptedTopology())
    return FromScript(*topology, flags == QDC_ONLY_ACTIVE_PATHS);
  return FromMonitors(detail::CurrentMonitors());
}

// Cuts the text to capacity - 1 units, and the zero fill supplies the terminator: with a capacity
// of 32 at most 31 units are kept. The capacity must not be 0, as the subtraction would wrap
// around.
void CopyName(std::u16string_view text, WCHAR* out, size_t capacity) {
  std::memset(out, 0, capacity * sizeof(WCHAR));
  std::memcpy(out, text.data(), std::min(text.size(), capacity - 1) * sizeof(WCHAR));
}

// The script's target device nodes, so that the monitors can be told apart as on a machine.
void RegisterTargets(const sim::DisplayTopology& t) {
  for (const auto& target : t.targets) {
    // Targets without a device path, and unclassified ones, get no device node.
    if (!target.devicePath || target.kind == sim::TargetKind::kUnclassified) continue;
    const bool isVirtual = target.kind == sim::TargetKind::kVirtual;
    // Adapter and id both go into the instance name, so equal ids on different adapters stay
    // distinct. A virtual target 7 on adapter low 5, high 0 becomes DISPLAY\ZVM0001\T5_0_7.
    const std::string instance = std::string("DISPLAY\\") + (isVirtual ? "ZVM0001" : "SIM0001") +
                                 "\\T" + std::to_string(target.adapter.LowPart) + "_" +
                                 std::to_string(target.adapter.HighPart) + "_" +
                                 std::to_string(target.id);
    detail::EnsureMonitorDevice(*target.devicePath, detail::ToUtf16(instance),
                                isVirtual ? u"ZarnVirtualMonitors" : u"PCI\\VEN_1234&DEV_1111");
  }
}

}  // namespace

// Returns a copy made under the lock, so callers work on a snapshot that a later change does not
// touch. Calling this with the mutex already held would deadlock.
std::optional<sim::DisplayTopology> detail::ScriptedTopology() {
  auto& s = Config();
  std::lock_guard lock(s.mutex);
  return s.topology;
}

// Builds the full configuration just to count it, so the counts agree with what QueryDisplayConfig
// returns as long as the displays do not change in between. The outputs are written only on
// success.
LONG GetDisplayConfigBufferSizes(UINT flags, UINT* numPaths, UINT* numModes) {
  detail::ApiCall call("GetDisplayConfigBufferSizes", {}, "flags " + std::to_string(flags));
  if (auto code = call.Fault()) return call.Return(static_cast<LONG>(*code));
  if (numPaths == nullptr || numModes == nullptr)
    return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  const auto config = Current(flags);
  if (!config) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.Return(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  *numPaths = static_cast<UINT>(config->paths.size());
  *numModes = static_cast<UINT>(config->modes.size());
  return call.Return(static_cast<LONG>(ERROR_SUCCESS));
}

LONG QueryDisplayConfig(UINT flags, UINT* numPaths, DISPLAYCONFIG_PATH_INFO* paths, UINT* numModes,
                        DISPLAYCONFIG_MODE_INFO* modes, void* topology) {
  detail::ApiCall call("QueryDisplayConfig", {}, "flags " + std::to_string(flags));
  if (auto code = call.Fault()) return call.Return(static_cast<LONG>(*code));
  if (numPaths == nullptr || numModes == nullptr || paths == nullptr || modes == nullptr ||
      topology != nullptr)
    return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  const auto config = Current(flags);
  if (!config) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.Return(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  // The counts come in as capacities and are both checked before anything is written, so a failure
  // leaves the caller's arrays and counts as they were. Two monitors need 2 paths and 4 modes;
  // room for 3 modes fails. On success the counts become the numbers actually filled.
  if (*numPaths < config->paths.size() || *numModes < config->modes.size())
    return call.Return(static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER));
  std::copy(config->paths.begin(), config->paths.end(), paths);
  std::copy(config->modes.begin(), config->modes.end(), modes);
  *numPaths = static_cast<UINT>(config->paths.size());
  *numModes = static_cast<UINT>(config->modes.size());
  return call.Return(static_cast<LONG>(ERROR_SUCCESS));
}

// The header's type selects the record that the request pointer really addresses, so each case
// compares the size with that record before casting and writing the answer in place.
LONG DisplayConfigGetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) {
  detail::ApiCall call("DisplayConfigGetDeviceInfo");
  if (auto code = call.Fault()) return call.Return(static_cast<LONG>(*code));
  if (request == nullptr) return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  call.SetArgs("type " + std::to_string(request->type) + " id " + std::to_string(request->id));
  const auto script = detail::ScriptedTopology();
  // Left empty under a script, which makes the range check of the white level case refuse the
  // request without testing for a script itself.
  const auto monitors = script ? std::vector<detail::MonitorRecord>{} : detail::CurrentMonitors();
  const bool ourAdapter = request->adapterId == sim::kDisplayAdapterLuid;
  const auto bad = [&] { return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER)); };
  switch (request->type) {
    case DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME: {
      if (request->size != sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME)) return bad();
      std::u16string device;
      if (script) {
        const auto it = std::find_if(script->sources.begin(), script->sources.end(), [&](auto& s) {
          return s.adapter == request->adapterId && s.id == request->id;
        });
        if (it == script->sources.end()) return bad();
        device = it->gdiName;
      } else {
        // Without a script a source id is simply the monitor's index.
        if (!ourAdapter || request->id >= monitors.size()) return bad();
        device = monitors[request->id].device;
      }
      auto* name = reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(request);
      CopyName(device, name->viewGdiDeviceName, CCHDEVICENAME);
      return call.Return(static_cast<LONG>(ERROR_SUCCESS));
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME: {
      if (request->size != sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME)) return bad();
      auto* name = reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(request);
      std::u16string path;
      if (script) {
        const auto it = std::find_if(script->targets.begin(), script->targets.end(), [&](auto& t) {
          return t.adapter == request->adapterId && t.id == request->id;
        });
        if (it == script->targets.end()) return bad();
        // A known target without a path fails differently from an unknown one, which gives
        // ERROR_INVALID_PARAMETER.
        if (!it->devicePath) return call.Return(static_cast<LONG>(ERROR_GEN_FAILURE));
        path = *it->devicePath;
      } else {
        // Id 0x101 means the monitor at index 1; an id below the base, such as a source id, is
        // refused before the subtraction.
        if (!ourAdapter || request->id < kTargetIdBase ||
            request->id - kTargetIdBase >= monitors.size())
          return bad();
        const auto& m = monitors[request->id - kTargetIdBase];
        path = detail::EnsureMonitorNode(m);
      }
      // The request is both input and output, so the header is saved across the clearing of the
      // whole record. Fields not set below read as zero.
      const DISPLAYCONFIG_DEVICE_INFO_HEADER header = name->header;
      std::memset(name, 0, sizeof(*name));
      name->header = header;
      CopyName(u"Generic PnP Monitor", name->monitorFriendlyDeviceName, 64);
      CopyName(path, name->monitorDevicePath, 128);
      return call.Return(static_cast<LONG>(ERROR_SUCCESS));
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL: {
      if (request->size != sizeof(DISPLAYCONFIG_SDR_WHITE_LEVEL) || !ourAdapter ||
          request->id < kTargetIdBase || request->id - kTargetIdBase >= monitors.size())
        return bad();
      reinterpret_cast<DISPLAYCONFIG_SDR_WHITE_LEVEL*>(request)->SDRWhiteLevel =
          monitors[request->id - kTargetIdBase].setup.sdrWhiteLevel;
      return call.Return(static_cast<LONG>(ERROR_SUCCESS));
    }
    case DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE: {
      // Scale requests carry a source id, unlike the white level above, which goes by target id.
      if (request->size != sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_GET) || script || !ourAdapter ||
          request->id >= monitors.size())
        return bad();
      const auto& dpi = monitors[request->id].setup.dpi;
      auto* answer = reinterpret_cast<DISPLAYCONFIG_SOURCE_DPI_SCALE_GET*>(request);
      answer->minScaleRel = dpi.minRel;
      answer->curScaleRel = dpi.curRel;
      answer->maxScaleRel = dpi.maxRel;
      return call.Return(static_cast<LONG>(ERROR_SUCCESS));
    }
    default:
      call.Unmodelled("type " + std::to_string(request->type));
      return call.Return(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
  }
}

LONG DisplayConfigSetDeviceInfo(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) {
  detail::ApiCall call("DisplayConfigSetDeviceInfo");
  sim::DpiScaleChange entry;
  // Used for each exit once the request type is accepted. It captures the entry by reference and
  // records whatever has been filled in by then.
  auto finish = [&](LONG result) {
    entry.result = result;
    auto& s = Config();
    std::lock_guard lock(s.mutex);
    s.dpiJournal.push_back(entry);
    return call.Return(result);
  };
  if (request == nullptr) return call.Return(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  call.SetArgs("type " + std::to_string(request->type) + " id " + std::to_string(request->id));
  if (request->type != DISPLAYCONFIG_DEVICE_INFO_SET_DPI_SCALE) {
    call.Unmodelled("type " + std::to_string(request->type));
    return call.Return(static_cast<LONG>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  entry.sourceId = request->id;
  // The step is read only when the size proves the record holds it; otherwise the entry keeps its
  // initial step and the call fails below.
  if (request->size == sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_SET))
    entry.step = reinterpret_cast<DISPLAYCONFIG_SOURCE_DPI_SCALE_SET*>(request)->scaleRel;
  // Checked after the entry is filled, so a faulted call is still journalled with its source and
  // step.
  if (auto code = call.Fault()) return finish(static_cast<LONG>(*code));
  if (request->size != sizeof(DISPLAYCONFIG_SOURCE_DPI_SCALE_SET) || detail::ScriptedTopology() ||
      !(request->adapterId == sim::kDisplayAdapterLuid))
    return finish(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  bool inRange = false;
  // The callback returns false both for a step out of range and for one already in effect, so
  // inRange carries the difference out. With a range of -1 to 2, step 3 leaves curRel alone and
  // ends in ERROR_INVALID_PARAMETER, while repeating the current step changes nothing and still
  // counts as in range.
  const bool found = detail::UpdateMonitorSetup(request->id, [&](sim::MonitorSetup& setup) {
    inRange = entry.step >= setup.dpi.minRel && entry.step <= setup.dpi.maxRel;
    if (!inRange || setup.dpi.curRel == entry.step) return false;
    setup.dpi.curRel = entry.step;
    return true;
  });
  return finish(static_cast<LONG>(found && inRange ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER));
}

LONG SetDisplayConfig(UINT numPaths, DISPLAYCONFIG_PATH_INFO* paths, UINT numModes,
                      DISPLAYCONFIG_MODE_INFO* modes, UINT flags) {
  detail::ApiCall call("SetDisplayConfig", {}, "flags " + std::to_string(flags));
  sim::DisplayConfigChange entry;
  entry.flags = flags;
  // The arrays are copied before any check so that the journal shows them for failed calls too. A
  // null array with a nonzero count leaves the entry's list empty and is refused below.
  if (paths) entry.paths.assign(paths, paths + numPaths);
  if (modes) entry.modes.assign(modes, modes + numModes);
  auto finish = [&](LONG result) {
    entry.result = result;
    auto& s = Config();
    std::lock_guard lock(s.mutex);
    s.journal.push_back(entry);
    return call.Return(result);
  };
  if (auto code = call.Fault()) return finish(static_cast<LONG>(*code));
  if ((flags & SDC_APPLY) == 0 || (numPaths && !paths) || (numModes && !modes))
    return finish(static_cast<LONG>(ERROR_INVALID_PARAMETER));

  // The lock must end with this block, because ScriptedTopology and finish take the same mutex.
  if (flags & (SDC_TOPOLOGY_SUPPLIED | SDC_USE_SUPPLIED_DISPLAY_CONFIG)) {
    auto& s = Config();
    std::lock_guard lock(s.mutex);
    if (s.topology) {
      auto& t = *s.topology;
      for (const auto& supplied : entry.paths) {
        for (auto& p : t.paths) {
          if (p.source >= t.sources.size() || p.target >= t.targets.size()) continue;
          const auto& src = t.sources[p.source];
          const auto& dst = t.targets[p.target];
          // Both ends have to match by adapter and id. Script paths that are not supplied keep
          // their state: supplying only path A as inactive leaves an active path B active.
          // Supplied paths without a match are ignored.
          if (src.adapter == supplied.sourceInfo.adapterId && src.id == supplied.sourceInfo.id &&
              dst.adapter == supplied.targetInfo.adapterId && dst.id == supplied.targetInfo.id)
            p.active = (supplied.flags & DISPLAYCONFIG_PATH_ACTIVE) != 0;
        }
      }
    }
  }
  // Without a script only the positions in the source modes take effect; sizes and paths are just
  // journalled.
  if ((flags & SDC_USE_SUPPLIED_DISPLAY_CONFIG) && !detail::ScriptedTopology()) {
    bool invalid = false;
    // An empty result asks for no replacement, both for a bad mode and when nothing moved; invalid
    // tells the two apart. Edits go to a local list, so a bad mode drops the moves made before it
    // and none is applied.
    detail::ChangeMonitors([&]() -> std::optional<detail::MonitorReplacement> {
      auto monitors = detail::CurrentMonitors();
      bool moved = false;
      for (const auto& mode : entry.modes) {
        if (mode.infoType != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) continue;
        if (!(mode.adapterId == sim::kDisplayAdapterLuid) || mode.id >= monitors.size()) {
          invalid = true;
          return std::nullopt;
        }
        auto& setup = monitors[mode.id].setup;
        if (setup.x != mode.sourceMode.position.x || setup.y != mode.sourceMode.position.y) {
          setup.x = mode.sourceMode.position.x;
          setup.y = mode.sourceMode.position.y;
          moved = true;
        }
      }
      if (!moved) return std::nullopt;
      std::vector<sim::MonitorSetup> setups;
      for (const auto& m : monitors) setups.push_back(m.setup);
      // The replacement covers the whole display set, so the detached monitors are passed along
      // with the moved ones.
      return detail::MonitorReplacement{std::move(setups), sim::DetachedMonitors()};
    });
    if (invalid) return finish(static_cast<LONG>(ERROR_INVALID_PARAMETER));
  }
  return finish(static_cast<LONG>(ERROR_SUCCESS));
}

namespace sim {

// Device nodes are registered first, while the argument still holds its value and before the lock
// is taken. An empty argument switches the answers back to the monitors; the journals are kept
// either way.
void SetDisplayTopology(std::optional<DisplayTopology> topology) {
  if (topology) RegisterTargets(*topology);
  auto& s = Config();
  std::lock_guard lock(s.mutex);
  s.topology = std::move(topology);
}

std::optional<DisplayTopology> CurrentDisplayTopology() { return detail::ScriptedTopology(); }

// Returns a copy, and reading does not clear the journal; only the reset handler does.
std::vector<DisplayConfigChange> DisplayConfigChanges() {
  auto& s = Config();
  std::lock_guard lock(s.mutex);
  return s.journal;
}

std::vector<DpiScaleChange> DpiScaleChanges() {
  auto& s = Config();
  std::lock_guard lock(s.mutex);
  return s.dpiJournal;
}

}  // namespace sim
}  // namespace win32
