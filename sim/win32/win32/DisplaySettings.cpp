// ChangeDisplaySettingsExW: moving, detaching and making displays primary, staged or at once.

#include <algorithm>
#include <mutex>

#include "win32/Display.h"
#include "win32/DisplaySim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

// One checked request for one display, which Apply carries out either at once or after it has
// waited in the staged list.
struct Change {
  std::u16string device;  // as the display system names it
  DWORD flags = 0;
  DWORD fields = 0;
  POINTL position = {};
  bool detach = false;
  std::optional<sim::DisplayModeSetup> mode = {};  // the offered mode to switch to
  bool restoreStored = false;                      // back to the mode the registry stores
};

// The mutex guards both lists. Staged changes wait here for the call without a device; the journal
// keeps every call with its result.
struct State {
  std::mutex mutex;
  std::vector<Change> staged;
  std::vector<sim::DisplaySettingsChange> journal;
};

// One state per process, never freed because the reset callback holds its pointer. A reset drops
// staged changes as well as the journal.
State& Settings() {
  static State* state = [] {
    auto* s = new State;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->staged.clear();
      s->journal.clear();
    });
    return s;
  }();
  return *state;
}

// Applies the changes to the monitors as they are now, in order. A detached display keeps its
// setup (and its name) until the settings are reset from the registry.
void Apply(const std::vector<Change>& changes) {
  if (changes.empty()) return;
  // The callback reads the monitors itself and leaves `changes` untouched, so its result rests on
  // the layout at the time it runs, not on the one seen when a change was staged.
  detail::ChangeMonitors([&]() -> std::optional<detail::MonitorReplacement> {
    auto monitors = detail::CurrentMonitors();
    // Runs parallel to `monitors`. Detached displays are only marked here, so indices stay valid
    // and later changes in the batch still find their display.
    std::vector<bool> detached(monitors.size(), false);
    for (const Change& c : changes) {
      for (size_t i = 0; i < monitors.size(); ++i) {
        // A change whose display has gone since it was staged matches nothing and has no effect.
        if (monitors[i].device != c.device) continue;
        auto& setup = monitors[i].setup;
        if (c.detach) {
          detached[i] = true;
        } else if (c.mode || c.restoreStored) {
          const sim::DisplayModeSetup current{static_cast<DWORD>(std::max<LONG>(setup.width, 0)),
                                              static_cast<DWORD>(std::max<LONG>(setup.height, 0)),
                                              setup.bitsPerPel, setup.refreshHz, 0};
          sim::DisplayModeSetup next = current;
          if (c.restoreStored) {
            // Without a stored mode the current one already is the stored one, so `next` stays as
            // it is.
            if (setup.registryMode) next = *setup.registryMode;
            setup.registryMode.reset();
          } else {
            next = *c.mode;
            // An empty registryMode means the stored mode equals the current one, which is what
            // saving achieves. An unsaved change remembers the mode it leaves, but only the first
            // time: going from 1920x1080 to 1280x720 and then to 800x600 keeps 1920x1080 as the
            // mode to restore.
            if (c.flags & CDS_UPDATEREGISTRY)
              setup.registryMode.reset();
            else if (!setup.registryMode)
              setup.registryMode = current;
          }
          setup.width = static_cast<LONG>(next.width);
          setup.height = static_cast<LONG>(next.height);
          setup.bitsPerPel = next.bitsPerPel;
          setup.refreshHz = next.refreshHz;
        } else if (c.fields & DM_POSITION) {
          setup.x = c.position.x;
          setup.y = c.position.y;
        }
        if (c.flags & CDS_SET_PRIMARY) {
          // Clears every flag first, so that two displays are never primary together.
          for (auto& other : monitors) other.setup.primary = false;
          setup.primary = true;
        }
      }
    }
    std::vector<sim::MonitorSetup> setups;
    // Starts from the displays already detached and appends the new ones, which keeps the order
    // they left in.
    std::vector<sim::MonitorSetup> gone = sim::DetachedMonitors();
    for (size_t i = 0; i < monitors.size(); ++i)
      (detached[i] ? gone : setups).push_back(monitors[i].setup);
    return detail::MonitorReplacement{std::move(setups), std::move(gone)};
  });
}

// Puts the settings of the registry back: the displays detached without saving come back
// first, in the order they left, and the stored primary is primary again.
void ResetFromRegistry() {
  detail::ChangeMonitors([]() -> std::optional<detail::MonitorReplacement> {
    const auto gone = sim::DetachedMonitors();
    const uint32_t primary = detail::SavedPrimaryAdapter();
    std::vector<sim::MonitorSetup> setups = gone;
    for (const auto& m : detail::CurrentMonitors()) setups.push_back(m.setup);
    bool changed = !gone.empty();
    // The flags are rewritten only if the stored primary is among the displays; otherwise clearing
    // them all would leave none marked.
    if (std::any_of(setups.begin(), setups.end(),
                    [&](const auto& m) { return m.adapter == primary; })) {
      for (auto& m : setups) {
        changed = changed || m.primary != (m.adapter == primary);
        m.primary = m.adapter == primary;
      }
    }
    // Nothing came back and no primary flag moved, so the monitors are left alone.
    if (!changed) return std::nullopt;
    // The detached list becomes empty, since all its displays are attached again.
    return detail::MonitorReplacement{std::move(setups), {}};
  });
}

}  // namespace

// A call with a device checks the request, then applies it or, with CDS_NORESET, stages it. A call
// with neither device nor mode applies everything staged, or goes back to the registry settings if
// nothing is. To rearrange two displays in one step, stage each and finish with the empty call.
LONG ChangeDisplaySettingsExW(LPCWSTR device, DEVMODEW* mode, HWND window, DWORD flags,
                              LPVOID parameter) {
  // Named up front, so that a fault can be aimed at one display.
  detail::ApiCall call("ChangeDisplaySettingsExW",
                       device ? detail::ToUtf8(detail::FromWide(device)) : std::string(),
                       "flags " + std::to_string(flags));
  sim::DisplaySettingsChange entry;
  entry.flags = flags;
  if (mode) {
    entry.fields = mode->dmFields;
    entry.position = mode->dmPosition;
    entry.width = mode->dmPelsWidth;
    entry.height = mode->dmPelsHeight;
    entry.bitsPerPel = mode->dmBitsPerPel;
    entry.refreshHz = mode->dmDisplayFrequency;
    entry.mode = true;
  }
  // Every return goes through here, so refused and faulted calls are journalled too.
  auto finish = [&](LONG result) {
    entry.result = result;
    auto& s = Settings();
    std::lock_guard lock(s.mutex);
    s.journal.push_back(entry);
    return call.Return(result);
  };
  if (auto code = call.Fault()) return finish(static_cast<LONG>(*code));
  if (window != nullptr || parameter != nullptr) return finish(DISP_CHANGE_BADPARAM);

  if (device == nullptr) {
    if (mode != nullptr) {
      call.Unmodelled("a mode without a device");
      return finish(DISP_CHANGE_BADPARAM);
    }
    std::vector<Change> staged;
    {
      // Takes the list out under the lock, so each staged change is applied once, and releases the
      // lock before the monitors are changed.
      auto& s = Settings();
      std::lock_guard lock(s.mutex);
      staged.swap(s.staged);
    }
    // Nothing staged: the settings stored in the registry are put in force again.
    if (staged.empty())
      ResetFromRegistry();
    else
      Apply(staged);
    return finish(DISP_CHANGE_SUCCESSFUL);
  }

  entry.device = detail::FromWide(device);
  call.SetSubject(detail::ToUtf8(entry.device));
  // The caller must fill in dmSize. This is tested before the device is looked up, so a wrong size
  // on an unknown device answers DISP_CHANGE_BADMODE.
  if (mode != nullptr && mode->dmSize != sizeof(DEVMODEW)) return finish(DISP_CHANGE_BADMODE);
  const auto target = detail::FindMonitorByDevice(entry.device);  // ignoring case
  if (!target) return finish(DISP_CHANGE_BADPARAM);
  if (mode == nullptr) {
    // The display's own stored mode, at once.
    Change restore{target->device, flags, 0, {}, false, std::nullopt, true};
    // With no stored mode the display is already in it, and the call succeeds without touching the
    // monitors.
    if (target->setup.registryMode) Apply({restore});
    return finish(DISP_CHANGE_SUCCESSFUL);
  }
  // Uses the name from the lookup, not the caller's spelling, because Apply compares names
  // exactly.
  Change change{target->device, flags, mode->dmFields, mode->dmPosition, false};
  constexpr DWORD kDetachFields = DM_POSITION | DM_PELSWIDTH | DM_PELSHEIGHT;
  constexpr DWORD kSizeFields = DM_PELSWIDTH | DM_PELSHEIGHT;
  // Detaching takes exactly these three fields with a zero size; any further field bit rules it
  // out.
  if (mode->dmFields == kDetachFields && mode->dmPelsWidth == 0 && mode->dmPelsHeight == 0) {
    change.detach = true;
  } else if ((mode->dmFields & kSizeFields) == kSizeFields && mode->dmPelsWidth != 0 &&
             mode->dmPelsHeight != 0) {
    // Only a mode the monitor offers is taken.
    const auto& setup = target->setup;
    std::vector<sim::DisplayModeSetup> offered = setup.modes;
    if (offered.empty())
      offered.push_back({static_cast<DWORD>(std::max<LONG>(setup.width, 0)),
                         static_cast<DWORD>(std::max<LONG>(setup.height, 0)), setup.bitsPerPel,
                         setup.refreshHz, 0});
    // Width and height must match; depth, orientation and refresh rate count only if their field
    // bit is set. The first match wins: with 1920x1080 offered at 60 and then 144 Hz, a request
    // without DM_DISPLAYFREQUENCY gets 60.
    const auto it = std::find_if(offered.begin(), offered.end(), [&](const auto& m) {
      return m.width == mode->dmPelsWidth && m.height == mode->dmPelsHeight &&
             (!(mode->dmFields & DM_BITSPERPEL) || m.bitsPerPel == mode->dmBitsPerPel) &&
             (!(mode->dmFields & DM_DISPLAYORIENTATION) ||
              m.orientation == mode->dmDisplayOrientation) &&
             (!(mode->dmFields & DM_DISPLAYFREQUENCY) || m.refreshHz == mode->dmDisplayFrequency);
    });
    if (it == offered.end()) return finish(DISP_CHANGE_BADMODE);
    // Keeps the offered entry rather than the request, so values the caller left out are filled
    // in.
    change.mode = *it;
  } else if (mode->dmFields != DM_POSITION && mode->dmFields != 0) {
    call.Unmodelled("fields " + std::to_string(mode->dmFields));
    return finish(DISP_CHANGE_BADMODE);
  }
  // Success here only means the change was staged; the monitors stay as they are until the call
  // without a device.
  if (flags & CDS_NORESET) {
    auto& s = Settings();
    std::lock_guard lock(s.mutex);
    s.staged.push_back(change);
  } else {
    Apply({change});
  }
  return finish(DISP_CHANGE_SUCCESSFUL);
}

namespace sim {

// Returns a copy made under the lock, so later calls do not alter what the caller holds.
std::vector<DisplaySettingsChange> DisplaySettingsChanges() {
  auto& s = Settings();
  std::lock_guard lock(s.mutex);
  return s.journal;
}

}  // namespace sim
}  // namespace win32
