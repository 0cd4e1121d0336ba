/*
 * Watches mouse and keyboard through low-level hooks and raises a signal for input that Windows
 * does not mark as injected. Start creates a thread and has it install the hooks; Stop has that
 * same thread remove them before it is told to quit. The static hook procedures find the object
 * through one process-wide pointer, set before the hooks go in and cleared once the thread has
 * ended. The running flag goes up after installation and down before removal, and input is
 * signalled only while it is set.
 */
#include "zarn/platform/win/PhysicalInputMonitor.h"

#include "win32/Errors.h"
#include "win32/Messages.h"
#include "win32/Processes.h"

namespace zarn {
namespace {

// The monitor whose hooks are in place; the hook procedures have no other way to find it.
std::atomic<PhysicalInputMonitorWin*> g_active{nullptr};

constexpr win32::DWORD kMouseInjected = win32::LLMHF_INJECTED | win32::LLMHF_LOWER_IL_INJECTED;
constexpr win32::DWORD kKeyInjected = win32::LLKHF_INJECTED | win32::LLKHF_LOWER_IL_INJECTED;

// An event Windows does not mark as injected, by this or a lower integrity level.
template <class Event>
bool IsPhysical(int code, win32::LPARAM lParam, win32::DWORD injectedMask) {
  // lParam is read as the event only for HC_ACTION, so the code must be tested first. One injected
  // bit of the mask is enough to rule the event out.
  return code == win32::HC_ACTION &&
         (reinterpret_cast<const Event*>(lParam)->flags & injectedMask) == 0;
}

}  // namespace

PhysicalInputMonitorWin::PhysicalInputMonitorWin(const LogComponentPtr& parent)
    : log_(parent->CreateChild("physinput")) {}

PhysicalInputMonitorWin::~PhysicalInputMonitorWin() { Stop(); }

void PhysicalInputMonitorWin::Start() {
  if (running_.load()) return;
  log_->Log(Logger::Info, "Starting physical input monitor");
  g_active.store(this);
  hookRunner_ = ThreadRunnerWin::Create("com.tevlo.physinput", hookThread_);
  bool installed = false;
  // Windows calls low-level hooks on the thread that installed them, which is why this runs there.
  // Capturing the local by reference works because RunSync waits for the result.
  hookRunner_->RunSync([this, &installed] {
    hookThreadId_ = win32::GetCurrentThreadId();
    installed = InstallHooks();
  });
  if (installed) {
    running_.store(true);
    return;
  }
  log_->Log(Logger::Error, "Failed to start physical input monitor");
  // The mouse hook may be in place although the keyboard hook failed, so whatever was installed is
  // taken out before the thread ends.
  hookRunner_->RunSync([this] { RemoveHooks(); });
  EndHookThread();
  g_active.store(nullptr);
}

void PhysicalInputMonitorWin::Stop() {
  if (!running_.load()) return;
  log_->Log(Logger::Info, "Stopping physical input monitor");
  // Cleared first, so an event that still arrives while the hooks come out is logged but not
  // signalled.
  running_.store(false);
  if (hookRunner_) {
    hookRunner_->RunSync([this] { RemoveHooks(); });
    EndHookThread();
  }
  g_active.store(nullptr);
}

// Tries the keyboard hook even after the mouse hook failed, so both errors reach the log. Undoing
// a half-finished installation is left to the caller.
bool PhysicalInputMonitorWin::InstallHooks() {
  const win32::HMODULE module = win32::GetModuleHandleW(nullptr);
  if (!mouseHook_) {
    mouseHook_ = win32::SetWindowsHookExW(win32::WH_MOUSE_LL, &MouseProc, module, 0);
    if (!mouseHook_) {
      log_->Log(Logger::Error, "SetWindowsHookExW(WH_MOUSE_LL) failed: {}", win32::GetLastError());
    }
  }
  if (!keyboardHook_) {
    keyboardHook_ = win32::SetWindowsHookExW(win32::WH_KEYBOARD_LL, &KeyboardProc, module, 0);
    if (!keyboardHook_) {
      log_->Log(Logger::Error, "SetWindowsHookExW(WH_KEYBOARD_LL) failed: {}",
                win32::GetLastError());
    }
  }
  if (!mouseHook_ || !keyboardHook_) return false;
  log_->Log(Logger::Info, "Physical input hooks installed successfully");
  return true;
}

void PhysicalInputMonitorWin::RemoveHooks() {
  if (mouseHook_) {
    win32::UnhookWindowsHookEx(mouseHook_);
    mouseHook_ = nullptr;
  }
  if (keyboardHook_) {
    win32::UnhookWindowsHookEx(keyboardHook_);
    keyboardHook_ = nullptr;
  }
  log_->Log(Logger::Debug, "Physical input hooks removed");
}

// WM_QUIT ends the thread's message loop and the join waits for that. Call it from another thread,
// as the hook thread cannot join itself.
void PhysicalInputMonitorWin::EndHookThread() {
  win32::PostThreadMessageW(hookThreadId_, win32::WM_QUIT, 0, 0);
  if (hookThread_.joinable()) hookThread_.join();
  hookRunner_ = nullptr;
}

void PhysicalInputMonitorWin::OnPhysicalInput(const char* what) {
  log_->Log(Logger::Debug, what);
  if (running_.load()) PhysicalInputDetected();
}

win32::LRESULT PhysicalInputMonitorWin::MouseProc(int code, win32::WPARAM wParam,
                                                  win32::LPARAM lParam) {
  PhysicalInputMonitorWin* self = g_active.load();
  if (self && IsPhysical<win32::MSLLHOOKSTRUCT>(code, lParam, kMouseInjected))
    self->OnPhysicalInput("Physical mouse input detected");
  return win32::CallNextHookEx(nullptr, code, wParam, lParam);
}

win32::LRESULT PhysicalInputMonitorWin::KeyboardProc(int code, win32::WPARAM wParam,
                                                     win32::LPARAM lParam) {
  PhysicalInputMonitorWin* self = g_active.load();
  if (self && IsPhysical<win32::KBDLLHOOKSTRUCT>(code, lParam, kKeyInjected))
    self->OnPhysicalInput("Physical keyboard input detected");
  return win32::CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace zarn
