#pragma once

#include <string>

#include "win32/Types.h"
#include "zarn/base/Logger.h"

namespace zarn {

// Keeps the injecting thread on the current input desktop: Windows delivers input only to it,
// and it changes when the workstation locks, a secure prompt opens or the logon screen shows.
// Call SwitchToInputDesktop before each input event, always from the same thread; that thread
// must own no windows or hooks on the desktops it follows (Windows refuses to move it then).
//
// The held desktop handle stays open while the thread uses it. Destruction on the owning thread
// gives the thread back the desktop it had before the first switch; on another thread it leaves
// the desktops alone and says so. Either way the held handle is closed.
class InputDesktopSwitcher {
 public:
  // Logs on `log` itself (the injector's component).
  explicit InputDesktopSwitcher(LogComponentPtr log);
  ~InputDesktopSwitcher();
  InputDesktopSwitcher(const InputDesktopSwitcher&) = delete;
  InputDesktopSwitcher& operator=(const InputDesktopSwitcher&) = delete;

  // True when the thread is on the current input desktop afterwards. A failed switch changes
  // nothing, so the next call tries again.
  bool SwitchToInputDesktop();
  // The desktop's name; empty on failure.
  std::u16string GetDesktopName(win32::HDESK desktop);

 private:
  LogComponentPtr log_;
  win32::HDESK held_ = nullptr;
  std::u16string heldName_;
  win32::HDESK initial_ = nullptr;  // the thread's own handle: never closed
  win32::DWORD owningThread_ = 0;
};

}  // namespace zarn
