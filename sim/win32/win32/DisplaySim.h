#pragma once

// Control side of the display system. With ZARN_SIM_DISPLAY=x11 the X server that DISPLAY names
// shows the monitors and their pixels instead (read only; the calls below that paint leave it
// alone), followed by the virtual monitor driver's monitors, which keep their layout and pixels
// as below. The monitors are kept in <root>/display/layout.json, and
// each monitor's pixels (4 bytes a pixel: blue, green, red, unused; rows top-down, no padding)
// in <root>/display/<n>.fb, mapped by every process that paints or reads it: a test process
// paints what a capturing process copies. Each change of the monitors broadcasts
// WM_DISPLAYCHANGE to the top-level windows of this process at once, and to those of every other
// process that has one within a quarter of a second. The display system's monitors are present
// devices of the monitor class (SetupDiGetClassDevsW), each with its device node.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win32/Display.h"
#include "win32/DisplayConfig.h"
#include "win32/DisplayMetrics.h"
#include "win32/SimCore.h"

namespace win32::sim {

// One display mode a monitor offers (EnumDisplaySettingsExW by index).
struct DisplayModeSetup {
  DWORD width = 1920;
  DWORD height = 1080;
  DWORD bitsPerPel = 32;
  DWORD refreshHz = 60;
  DWORD orientation = 0;
};

// The display scale of a monitor's source, as the display configuration's DPI requests see it:
// steps relative to the recommended scale, which is a percentage of the scale table (100, 125,
// 150, 175, 200, 225, 250, 300, 350, 400, 450, 500). The effective DPI GetDpiForMonitor answers
// a per-monitor aware thread is the current scale's percentage of 96 (the last entry past the
// table's end).
struct DpiSetup {
  uint32_t recommendedPercent = 100;
  int32_t minRel = 0;
  int32_t curRel = 0;
  int32_t maxRel = 0;
};

struct MonitorSetup {
  LONG x = 0;  // top-left on the virtual screen
  LONG y = 0;
  LONG width = 1920;
  LONG height = 1080;
  bool primary = false;  // none marked: the first monitor is primary
  DWORD refreshHz = 60;
  // A monitor of the virtual monitor driver, with its driver index (its interface path carries
  // "&UID{257 + index}#", its adapter the driver's device string); empty: a physical monitor.
  std::optional<uint32_t> virtualIndex = {};
  // What the display configuration reports as the SDR white level (1000: 80 nits).
  ULONG sdrWhiteLevel = 1000;
  // The number n of its adapter "\\.\DISPLAY{n}"; 0: the first number, from its position on,
  // that no other monitor (attached or detached) holds. A display keeps its name once the
  // display system has named it, as adapters do.
  uint32_t adapter = 0;
  // The modes the monitor offers, in the driver's order; empty: only its current mode. A mode
  // change (ChangeDisplaySettingsExW) must name one of them.
  std::vector<DisplayModeSetup> modes = {};
  // The colour depth of its current mode.
  DWORD bitsPerPel = 32;
  // The mode the registry stores; empty: the current one. A mode change that is not saved
  // keeps the stored mode, which a change with the device and no mode puts back.
  std::optional<DisplayModeSetup> registryMode = {};
  DpiSetup dpi = {};
};

// What GetSystemMetrics(SM_SWAPBUTTON) answers in this process; Reset() clears it.
void SetMouseButtonsSwapped(bool swapped);
// What GetSystemMetrics(SM_CXCURSOR) and SM_CYCURSOR answer in this process (the pointer size
// setting); Reset() restores 32.
void SetCursorSize(int pixels);
// What GetSystemMetrics(SM_REMOTESESSION) answers in this process (1 for true); Reset() clears it.
void SetRemoteSession(bool remote);

// The adapter LUID of every display configuration path.
constexpr LUID kDisplayAdapterLuid = {0x0000DA7A, 0};

// Replaces the monitors (in enumeration order; display configuration source n and target
// 0x100 + n serve the n-th, whose adapter is named by MonitorSetup::adapter); frame buffers start
// black. Handles of the monitors before become stale. The displays detached by
// ChangeDisplaySettingsExW stay detached; ClearDetachedMonitors forgets them.
void SetMonitors(const std::vector<MonitorSetup>& monitors);
// SetMonitors with what `change` makes of the monitors as they are now (nothing: leave them).
// When another process changes the monitors meanwhile, `change` runs again on theirs, so that a
// driver adding a monitor while another process moves them loses neither change.
void UpdateMonitors(
    const std::function<std::optional<std::vector<MonitorSetup>>(std::vector<MonitorSetup>)>&
        change);
// The displays detached from the desktop (not saved to the registry) that resetting the display
// settings from the registry attaches again.
std::vector<MonitorSetup> DetachedMonitors();
void ClearDetachedMonitors();

struct MonitorPixels {
  uint8_t* data = nullptr;
  int64_t stride = 0;
  LONG width = 0;
  LONG height = 0;
};
// On the X11 desktop only the virtual monitor driver's monitors are painted (others: false).
// Lets `paint` change the pixels of monitor `index` (SetMonitors order), then records `dirty`
// (monitor coordinates) as the paint's changed rectangles and counts the paint. False when there
// is no such monitor.
bool PaintMonitor(size_t index, const std::function<void(const MonitorPixels&)>& paint,
                  const std::vector<RECT>& dirty);
// Fills a rectangle of monitor `index` with one colour (0xAARRGGBB) and records it as dirty.
bool FillMonitor(size_t index, const RECT& rect, uint32_t bgra);

struct MonitorState {
  MonitorSetup setup = {};
  HMONITOR handle = nullptr;
  std::u16string device = {};  // "\\.\DISPLAYn"
  uint64_t paints = 0;         // paints since SetMonitors
  std::vector<RECT> lastDirty = {};
};
// Drops this process's connections to the X11 desktop (ZARN_SIM_DISPLAY=x11), so that the next
// display call connects afresh to the DISPLAY set then (tests that start their own server).
void DisconnectDisplay();

// The display system as every process sees it now.
std::vector<MonitorState> DisplaySystem();
// Waits (real time, `timeoutMs` at most) until this process's windows have been told of the
// display system as it is now, whether this process changed it or another did and this
// process's watch heard it. False on time-out, or when this process has no top-level window
// and so hears no other process's changes.
bool AwaitDisplayChangeTold(DWORD timeoutMs);

// One ChangeDisplaySettingsExW call of this process, as made.
struct DisplaySettingsChange {
  std::u16string device = {};  // empty: the call that applies what was staged
  DWORD flags = 0;
  DWORD fields = 0;
  POINTL position = {};
  DWORD width = 0;
  DWORD height = 0;
  DWORD bitsPerPel = 0;
  DWORD refreshHz = 0;
  bool mode = false;  // a mode was passed
  LONG result = 0;
};
// The calls since the last reset, oldest first.
std::vector<DisplaySettingsChange> DisplaySettingsChanges();

// ---- A scripted display configuration ----
// Without a script the display configuration shows the monitors: one active path per monitor.
// A script stands instead for the configuration of this process: adapters (LUIDs) with their
// sources and targets, active and inactive paths, clone groups (several active paths on one
// source), monitors of the virtual monitor driver, unreadable targets. EnumDisplayDevicesW then
// lists the script's sources as display devices and, as a source's monitors, the targets of its
// active paths. The monitors (EnumDisplayMonitors) stay as they are.
struct TopologySource {
  LUID adapter = {};
  UINT id = 0;
  std::u16string gdiName = {};  // "\.\DISPLAYn"
  bool virtualAdapter = false;  // a source of the virtual monitor driver's adapter
};
enum class TargetKind { kPhysical, kVirtual, kUnclassified };
struct TopologyTarget {
  LUID adapter = {};
  UINT id = 0;
  // The monitor's interface path; empty: the target-name request fails.
  std::optional<std::u16string> devicePath = {};
  // kUnclassified: no device node, so nothing can tell yet whose monitor it is.
  TargetKind kind = TargetKind::kPhysical;
};
struct TopologyPath {
  size_t source = 0;  // indices into the script's lists
  size_t target = 0;
  bool active = false;
  UINT extraFlags = 0;  // path flag bits besides DISPLAYCONFIG_PATH_ACTIVE
};
struct DisplayTopology {
  std::vector<TopologySource> sources;
  std::vector<TopologyTarget> targets;
  std::vector<TopologyPath> paths;  // in the system's order
};
// An empty optional goes back to the monitors. SetDisplayConfig with SDC_TOPOLOGY_SUPPLIED
// switches the script's paths on and off as supplied.
void SetDisplayTopology(std::optional<DisplayTopology> topology);
std::optional<DisplayTopology> CurrentDisplayTopology();

// One SetDisplayConfig call of this process, as made.
struct DisplayConfigChange {
  UINT flags = 0;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths = {};
  std::vector<DISPLAYCONFIG_MODE_INFO> modes = {};
  LONG result = 0;
};
std::vector<DisplayConfigChange> DisplayConfigChanges();

// ---- DPI ----

// One DPI step set through the display configuration (the relative step as asked).
struct DpiScaleChange {
  UINT sourceId = 0;
  int32_t step = 0;
  LONG result = 0;
};
std::vector<DpiScaleChange> DpiScaleChanges();
// The DPI awareness context of the calling thread (SetThreadDpiAwarenessContext); threads
// start DPI unaware.
DPI_AWARENESS_CONTEXT ThreadDpiAwarenessContext();

}  // namespace win32::sim
