#pragma once

// The display system shared by the display and GDI families. Internal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32/DevicesSim.h"
#include "win32/DisplaySim.h"

namespace win32::detail {

struct MonitorRecord {
  sim::MonitorSetup setup;
  size_t index = 0;
  uint64_t generation = 0;  // counts SetMonitors calls under the root
  HMONITOR handle = nullptr;
  std::u16string device;  // "\\.\DISPLAYn"
};

// The monitors as the root holds them now (one 1920 x 1080 monitor when nobody set any), or as
// the X11 desktop shows them when it backs this process (X11Desktop.h).
std::vector<MonitorRecord> CurrentMonitors();
// The box around every monitor (empty when there is none), read once: what the virtual-screen
// metrics report, for the stand-in's own use without recording a call.
RECT VirtualScreen();
std::optional<MonitorRecord> FindMonitor(HMONITOR handle);
// Adapter names compare ignoring case, as the platform does.
std::optional<MonitorRecord> FindMonitorByDevice(std::u16string_view device);
// The monitor's interface path ("...&UID{n}#...") and device node instance id.
std::u16string MonitorInterfacePath(const MonitorRecord& monitor);
std::u16string MonitorInstanceId(const MonitorRecord& monitor);
// Gives the monitor its device node (below the virtual monitor driver's device or the display
// adapter's) and its interface; returns the interface path.
std::u16string EnsureMonitorNode(const MonitorRecord& monitor);
// The monitors as the setup calls list them: present devices of the monitor class, each with
// its device node.
std::vector<sim::Device> MonitorDevices();
// Replaces the monitors and the detached displays together. `saved`: the monitors are also what
// the registry stores (their primary is the one a reset brings back); otherwise the stored
// primary stays while it exists.
void ReplaceMonitors(const std::vector<sim::MonitorSetup>& monitors,
                     const std::vector<sim::MonitorSetup>& detached, bool saved = false);
// What a change of the monitors puts in place of them (see ReplaceMonitors).
struct MonitorReplacement {
  std::vector<sim::MonitorSetup> monitors;
  std::vector<sim::MonitorSetup> detached;
  bool saved = false;
};
// Makes a change computed from the monitors as they are: `compute` reads them (CurrentMonitors,
// sim::DetachedMonitors) and returns what replaces them, or nothing to leave them. Processes
// change the monitors side by side (a driver adds one while another process moves them): when
// another write came between the read and this one, `compute` runs again on the monitors as they
// are then, so that neither change is lost.
void ChangeMonitors(const std::function<std::optional<MonitorReplacement>()>& compute);
// From now on this process's top-level windows also get WM_DISPLAYCHANGE when another process
// changes the monitors (once per change, within a quarter of a second). Idempotent.
void HearOtherProcessesDisplayChanges();
// Changes a setting of the monitor at `index` that leaves the monitors and their handles as they
// are (its DPI scale); `change` answers whether it changed anything. False when there is no such
// monitor (or on the X11 desktop).
bool UpdateMonitorSetup(size_t index, const std::function<bool(sim::MonitorSetup&)>& change);
// The scale in percent that a source's DPI setup shows now (DisplaySim.h's table).
uint32_t CurrentDpiPercent(const sim::DpiSetup& dpi);
// The adapter number of the primary display the registry stores; 0 when not known.
uint32_t SavedPrimaryAdapter();
// This process's scripted display configuration, if any.
std::optional<sim::DisplayTopology> ScriptedTopology();

namespace x11 {
class Grabber;
}

// One monitor's frame buffer mapped into this process; it stays valid after the monitors change
// (the file is replaced, not rewritten). On the X11 desktop it is a shared-memory image of the
// monitor, read from the server by Refresh().
class FrameBuffer {
 public:
  ~FrameBuffer();
  LONG Width() const { return width_; }
  LONG Height() const { return height_; }
  int64_t Stride() const;
  uint8_t* Pixels() const;
  uint64_t Generation() const;
  // Brings Pixels() up to what the monitor shows: a no-op for the scripted frame buffers, one
  // image read on the X11 desktop. False when the read failed.
  bool Refresh();
  // Records one paint with its changed rectangles; `exact`: it changed nothing else.
  void NotePaint(const std::vector<RECT>& dirty, bool exact = false);
  uint64_t Paints() const;
  std::vector<RECT> LastDirty() const;
  // The changed rectangles of the paints after the `seen`-th; empty when they are not known
  // (more than one scripted paint, a paint with more rectangles than are kept, or X11 damage no
  // longer kept): the whole monitor changed. `exact` tells whether nothing outside them changed
  // (a fill), not only what a painter named.
  std::vector<RECT> DirtySince(uint64_t seen, bool* exact = nullptr) const;

  // Waiting for a paint without polling. The mark lives in the file's header and changes with
  // every paint and every Wake(), whichever process paints: take it before looking for what to
  // wait for, then WaitFor() returns once it is no longer `mark` or at `until`. On the X11
  // desktop the mark is the backend's: it changes with each batch of the server's damage events
  // and with Wake() in this process.
  uint32_t WakeMark() const;
  void WaitFor(uint32_t mark, std::chrono::steady_clock::time_point until) const;
  // Changes the mark and wakes every waiter: something other than a paint is ready for them.
  void Wake();

  // Maps the frame buffer of the monitor, creating it black when it is missing.
  static std::shared_ptr<FrameBuffer> Open(const MonitorRecord& monitor);

  struct Header;

 private:
  FrameBuffer() = default;
  Header* header_ = nullptr;
  void* mapping_ = nullptr;
  size_t bytes_ = 0;
  LONG width_ = 0;
  LONG height_ = 0;
  // The X11 desktop's monitor instead of a mapped file.
  std::unique_ptr<x11::Grabber> grabber_;
  size_t index_ = 0;
  uint64_t generation_ = 0;
  // The mapped file, to know it again.
  uint64_t inode_ = 0;
  uint64_t device_ = 0;
};

}  // namespace win32::detail
