#pragma once

// The optional X11 desktop behind the display, GDI and cursor families (and sim/dx's capture):
// with ZARN_SIM_DISPLAY=x11 the monitors come from RandR, the pixels from shared-memory images,
// the changes from XDamage and the cursor from XFixes, all of the server that DISPLAY names.
// The backend never grabs the server, the keyboard or the pointer; it writes only the input
// that SendInput delivered (through XTest) and owns only the CLIPBOARD selection, for the
// clipboard's content. Internal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "win32/DisplaySim.h"
#include "win32/Input.h"

namespace win32::detail::x11 {

// Whether the X11 desktop backs this process. The first call connects; a requested display that
// cannot be reached logs one ERROR line and answers false from then on (the scripted stand-ins
// stay in charge).
bool Active();

struct Layout {
  uint64_t generation = 0;  // grows with every RandR change
  std::vector<sim::MonitorSetup> monitors;
};
// The monitors as RandR reports them now: one per RandR 1.5 monitor, else one per active CRTC.
Layout CurrentLayout();

// Damage of monitor `index` (layout order): the number of change batches seen since the
// connection, and the damaged rectangles (monitor coordinates) of the batches after `seen`,
// empty when they are no longer known.
uint64_t Paints(size_t index);
std::vector<RECT> DirtySince(size_t index, uint64_t seen);

// Waiting for damage without polling: the mark changes with every batch of damage the event
// thread records (any monitor) and with every WakeWaiters(). Take it before looking for what to
// wait for; WaitForChange() returns once it is no longer `mark`, or at `until`.
uint32_t ChangeMark();
void WaitForChange(uint32_t mark, std::chrono::steady_clock::time_point until);
// Changes the mark and wakes every waiter: something other than damage is ready for them.
void WakeWaiters();

// Reads one rectangle of the root window as top-down BGRA, through one shared-memory segment
// (a plain image read where the server has no MIT-SHM).
class Grabber {
 public:
  virtual ~Grabber() = default;
  // Fills Pixels() with what the screen shows now; false when the server refused.
  virtual bool Grab() = 0;
  virtual uint8_t* Pixels() = 0;
  virtual int64_t Stride() const = 0;
  static std::unique_ptr<Grabber> Open(LONG x, LONG y, LONG width, LONG height);
};

struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<uint32_t> argb;  // 0xAARRGGBB, alpha premultiplied as the server keeps it
  uint64_t serial = 0;         // the server's cursor serial: changes with the shape
};
std::optional<CursorImage> Cursor();
// The pointer's position on the root window.
std::optional<POINT> PointerPosition();
// How many cursor-change events arrived since the connection.
uint64_t CursorChanges();

// Whether a compositing manager owns the screen's _NET_WM_CM_S<n> selection now; nullopt
// without the X11 desktop.
std::optional<bool> CompositingManagerRuns();

// Plays one input that SendInput delivered on the X server through XTest: keys by scan code
// (extended ones by table) as the evdev keycodes the server's keymap reads, a Unicode unit
// through a spare keycode mapped to its keysym, the pointer to `target` (root coordinates),
// buttons (the X buttons as 8 and 9) and wheels in notches of 120 (buttons 4 to 7). Nothing
// happens without XTest or for a key without a keycode.
void InjectInput(const INPUT& input, POINT target);

// The X server's CLIPBOARD selection is the clipboard: what an X client copies as UTF8_STRING,
// text/html and text/rtf appears as CF_UNICODETEXT, "HTML Format" (a fragment block) and "Rich
// Text Format" with no owner window; a change made on this side (a window's content or
// promises) takes the selection, and an X client's request reads the clipboard as a paste does,
// promises rendered by their owner through WM_RENDERFORMAT. Called by the clipboard family after
// such a change; nothing happens without the X11 desktop.
void ClipboardChanged();

// Drops the connections and the state, so that the next Active() connects afresh (tests that
// start and stop their own server).
void Disconnect();

}  // namespace win32::detail::x11
