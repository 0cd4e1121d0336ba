#pragma once

#include <atomic>
#include <thread>

#include "win32/Input.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunnerWin.h"

namespace zarn {

// Tells when somebody at the machine itself moves the mouse or presses a key, as opposed to
// input injected on behalf of a remote user.
class PhysicalInputMonitor {
 public:
  virtual ~PhysicalInputMonitor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;

  // Once per physical mouse or keyboard event (every mouse move counts) while running; emitted
  // on the monitor's hook thread.
  signals::signal<void()> PhysicalInputDetected;
};

// Low-level mouse and keyboard hooks on a message-pump thread of their own
// ("com.tevlo.physinput"); every event Windows does not mark as injected is physical. The hooks
// never swallow input. At most one monitor per process watches at a time.
class PhysicalInputMonitorWin : public PhysicalInputMonitor {
 public:
  explicit PhysicalInputMonitorWin(const LogComponentPtr& parent);
  ~PhysicalInputMonitorWin() override;

  // Installs both hooks or none: a failure leaves the monitor stopped, without a thread.
  void Start() override;
  void Stop() override;
  bool IsRunning() override { return running_.load(); }

 private:
  static win32::LRESULT MouseProc(int code, win32::WPARAM wParam, win32::LPARAM lParam);
  static win32::LRESULT KeyboardProc(int code, win32::WPARAM wParam, win32::LPARAM lParam);
  void OnPhysicalInput(const char* what);
  bool InstallHooks();  // on the hook thread
  void RemoveHooks();   // on the hook thread
  void EndHookThread();

  LogComponentPtr log_;
  std::thread hookThread_;
  win32::DWORD hookThreadId_ = 0;
  ThreadRunnerWin* hookRunner_ = nullptr;
  win32::HHOOK mouseHook_ = nullptr;
  win32::HHOOK keyboardHook_ = nullptr;
  std::atomic<bool> running_{false};
};

}  // namespace zarn
