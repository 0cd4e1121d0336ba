#pragma once

#include <functional>
#include <memory>

#include "win32/Types.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

// Keeps the person at the machine from seeing or interfering while a remote user works: black
// windows over every screen, local keyboard and mouse blocked, the workstation locked.
class ScreenBlanker {
 public:
  virtual ~ScreenBlanker() = default;
  // Shows or hides the black windows on all screens. Showing is refused (false) when no windows
  // can be made: the screens are then not covered, and the caller must not count them blanked.
  virtual bool ShowBlankScreen(bool show) = 0;
  // Blocks or releases the local keyboard and mouse. Always true; failures are logged.
  virtual bool BlockPhysicalInput(bool block) = 0;
  // Locks the workstation and confirms the lock.
  virtual bool LockWorkstation() = 0;
};

// The black top-most windows over the local screens: the display library's shield manager,
// which this library cannot reach by itself. Every call comes on the thread the shields live on.
class ScreenShields {
 public:
  virtual ~ScreenShields() = default;
  // One shield per screen, sized to it and raised top-most; from then on they follow changes
  // of the screens.
  virtual void Show() = 0;
  // Removes every shield and stops following the screens.
  virtual void Hide() = 0;
};

struct ScreenShieldSource {
  // Makes the shields, with the blanker's log component, the first time the screens are blanked;
  // null when they cannot be made (asked again at the next blank request).
  std::function<std::shared_ptr<ScreenShields>(const LogComponentPtr&)> create;
  // The runner of the thread the shields live on (the Qt main thread's).
  ThreadRunner* uiRunner = nullptr;
};

// Input blocking through BlockInput, re-applied every 500 ms while wanted: a block lost meanwhile
// (a secure desktop took input, the blocking was broken with Ctrl+Alt+Del) comes back, and a
// block that fails is retried without limit, logged once per streak of failures. Use it on the
// runner given to the constructor; the shields are made, shown, hidden and released on their
// own thread only.
class ScreenBlankerWin : public ScreenBlanker {
 public:
  static constexpr TimeVal kBlockInterval = TimeVal(0, 500000);

  ScreenBlankerWin(const LogComponentPtr& parent, ThreadRunner* runner,
                   ScreenShieldSource shields = {});
  // Stops re-blocking and releases a block in force; the shields go on their own thread.
  ~ScreenBlankerWin() override;

  bool ShowBlankScreen(bool show) override;
  bool BlockPhysicalInput(bool block) override;
  bool LockWorkstation() override;

  // BlockInput with the thread's last error cleared first; `error` gets the last error after.
  virtual bool CallBlockInput(bool block, win32::DWORD& error);

 private:
  void TryBlock();

  LogComponentPtr log_;
  ScreenShieldSource shieldSource_;
  std::shared_ptr<ScreenShields> shields_;
  ThreadRunner* runner_;
  RunnerPoller blockPoller_;
  bool blockWanted_ = false;
  bool inputBlocked_ = false;
  bool retryLogged_ = false;
};

}  // namespace zarn
