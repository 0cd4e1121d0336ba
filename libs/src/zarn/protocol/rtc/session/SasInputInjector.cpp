/*
 * Follows the down state of three keys through the control's input signal and calls the sender
 * while all three are down. The default sender picks one of two ways by Windows version. The newer
 * one nests a machine-wide lock, a temporary policy change and the call into sas.dll, and undoes
 * them in reverse order. The older one moves the process and thread to the secure desktop, posts a
 * hot key there and moves them back.
 */
#include "zarn/protocol/rtc/session/SasInputInjector.h"

#include <vector>

#include "win32/Windows.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

Logger::LogComponent& SasLog() {
  static const std::shared_ptr<Logger::LogComponent> log =
      Logger::Instance()->CreateComponent("sas", {});
  return *log;
}

constexpr char16_t kPolicyKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr char16_t kPolicyValue[] = u"SoftwareSASGeneration";
// Held from saving the policy to restoring it. Without it, a second session proxy raising the
// sequence meanwhile would save this call's 1 as its value to restore, and leave it behind.
constexpr char16_t kPolicyLockName[] = u"Global\\com.tevlo.sas.policy";
constexpr win32::DWORD kPolicyLockWaitMs = 10000;

// Owns a named mutex for the length of a scope. Windows ties a mutex to the thread that took it,
// so the lock must be destroyed on the thread that created it.
class SasPolicyLock {
 public:
  SasPolicyLock() : mutex_(win32::CreateMutexW(nullptr, win32::FALSE, kPolicyLockName)) {
    if (!mutex_) {
      SasLog().Log(Logger::Error, "Could not create the SAS policy lock: {}",
                   win32::GetLastError());
      return;
    }
    // The wait is bounded so that a holder that hangs cannot block this thread forever. held_
    // records the outcome because only a mutex that was really taken may be released.
    held_ = win32::WaitForSingleObject(mutex_, kPolicyLockWaitMs) == win32::WAIT_OBJECT_0;
    if (!held_) SasLog().Log(Logger::Error, "Could not take the SAS policy lock");
  }
  ~SasPolicyLock() {
    if (held_) win32::ReleaseMutex(mutex_);
    if (mutex_) win32::CloseHandle(mutex_);
  }
  SasPolicyLock(const SasPolicyLock&) = delete;
  SasPolicyLock& operator=(const SasPolicyLock&) = delete;

 private:
  win32::HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// Returns null after logging a failure; otherwise the caller must close the key. The 64-bit view
// is requested so that a 32-bit process reaches the same key as a 64-bit one.
win32::HKEY OpenPolicyKey() {
  win32::HKEY key = nullptr;
  const win32::LSTATUS status = win32::RegOpenKeyExW(
      win32::HKEY_LOCAL_MACHINE, kPolicyKey, 0,
      win32::KEY_QUERY_VALUE | win32::KEY_SET_VALUE | win32::KEY_WOW64_64KEY, &key);
  if (status != win32::ERROR_SUCCESS) {
    SasLog().Log(Logger::Error, "Could not open Sas key: {}", status);
    return nullptr;
  }
  return key;
}

}  // namespace

// Lets services raise the sequence for its lifetime. The value found before is put back as it
// was, type and bytes; a value that cannot be read is left alone rather than deleted.
class SasPolicyGuard {
 public:
  SasPolicyGuard() {
    const win32::HKEY key = OpenPolicyKey();
    if (!key) return;
    win32::DWORD type = 0;
    win32::DWORD size = 0;
    // Asked without a buffer, the registry reports just the size, so a value of any length or type
    // can be saved.
    win32::LSTATUS status =
        win32::RegQueryValueExW(key, kPolicyValue, nullptr, &type, nullptr, &size);
    if (status == win32::ERROR_SUCCESS) {
      previous_.resize(size);
      status = win32::RegQueryValueExW(key, kPolicyValue, nullptr, &type, previous_.data(), &size);
      if (status == win32::ERROR_SUCCESS) {
        // The second query reports the bytes actually stored, which may be fewer than the first
        // one announced.
        previous_.resize(size);
        previousType_ = type;
        hadValue_ = true;
      }
    }
    // Any other failure than an absent value leaves something we could not save: keep it.
    unreadable_ = !hadValue_ && status != win32::ERROR_FILE_NOT_FOUND;
    // 1 lets services, and not ordinary applications, raise the sequence.
    const win32::DWORD allow = 1;
    status = win32::RegSetValueExW(key, kPolicyValue, 0, win32::REG_DWORD,
                                   reinterpret_cast<const win32::BYTE*>(&allow), sizeof allow);
    if (status != win32::ERROR_SUCCESS)
      SasLog().Log(Logger::Error, "Could not set SAS value: {}", status);
    win32::RegCloseKey(key);
  }

  // The constructor closed its key, so it is opened afresh here. A saved value is written back
  // with its own type, and an absent one is made absent again by deleting what the constructor
  // wrote.
  ~SasPolicyGuard() {
    const win32::HKEY key = OpenPolicyKey();
    if (!key) return;
    if (hadValue_) {
      const win32::LSTATUS status =
          win32::RegSetValueExW(key, kPolicyValue, 0, previousType_, previous_.data(),
                                static_cast<win32::DWORD>(previous_.size()));
      if (status != win32::ERROR_SUCCESS)
        SasLog().Log(Logger::Error, "Could not restore sas value: {}", status);
    } else if (!unreadable_) {
      const win32::LSTATUS status = win32::RegDeleteValueW(key, kPolicyValue);
      if (status != win32::ERROR_SUCCESS)
        SasLog().Log(Logger::Error, "Could not delete sas value: {}", status);
    }
    win32::RegCloseKey(key);
  }

  SasPolicyGuard(const SasPolicyGuard&) = delete;
  SasPolicyGuard& operator=(const SasPolicyGuard&) = delete;

 private:
  bool hadValue_ = false;
  bool unreadable_ = false;
  win32::DWORD previousType_ = win32::REG_DWORD;
  std::vector<win32::BYTE> previous_;
};

// An empty function selects the real sequence; the tests pass a counter instead.
SasInputInjector::SasInputInjector(Sender sender)
    : sender_(sender ? std::move(sender) : Sender(&RaiseSecureAttentionSequence)),
      connections_(nullptr, "sas") {}

SasInputInjector::~SasInputInjector() { connections_.DisconnectAll(false); }

// The old control's signal is disconnected before the control is replaced, so its events no longer
// arrive here. Null just detaches.
void SasInputInjector::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnInput.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::InputEvent& event) { OnInputEvent(event); })));
}

// Keys may go down in any order. Ctrl, Alt, Delete raises on the third event; releasing Alt clears
// its flag, and a further Delete then raises nothing. Events without a key return early, so mouse
// movement during a held chord does not raise it again.
void SasInputInjector::OnInputEvent(const rtcproto::InputEvent& event) {
  if (!event.has_key()) return;
  const bool pressed = event.key().pressed();
  switch (event.key().usb_usage()) {
    case kUsageDelete:
      deleteDown_ = pressed;
      break;
    case kUsageLeftControl:
      ctrlDown_ = pressed;
      break;
    case kUsageLeftAlt:
      altDown_ = pressed;
      break;
    default:
      break;
  }
  if (altDown_ && ctrlDown_ && deleteDown_) sender_();
}

void RaiseSecureAttentionSequence() {
  // Version 6.0 is Windows Vista.
  if (win32::IsWindowsVersionOrGreater(6, 0, 0)) {
    SendSecureAttentionSequence();
  } else {
    SendSasThroughWinlogonHotkey();
  }
}

void SendSecureAttentionSequence() {
  // Taken before the policy is read. The inner block ends the guard first, so the old value is
  // back before another process can get the lock, also on the early return.
  const SasPolicyLock lock;
  {
    const SasPolicyGuard guard;
    // Only the system's own sas.dll: the process runs in the service's account, and a DLL of the
    // name elsewhere on the search path must never be loaded into it.
    const win32::HMODULE library =
        win32::LoadLibraryExW(u"sas.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) {
      SasLog().Log(Logger::Error, "Could not load sas.dll");
      return;
    }
    using SendSasFunction = void (*)(win32::BOOL);
    auto* send = reinterpret_cast<SendSasFunction>(win32::GetProcAddress(library, "SendSAS"));
    if (send) {
      send(win32::FALSE);  // the caller is a service, not a user application
    } else {
      SasLog().Log(Logger::Error, "Could not load sasfunc");
    }
    win32::FreeLibrary(library);
  }
}

void SendSasThroughWinlogonHotkey() {
  // Kept for the way back. Handles from these two calls are borrowed and must not be closed.
  const win32::HDESK oldDesktop = win32::GetThreadDesktop(win32::GetCurrentThreadId());
  const win32::HWINSTA oldStation = win32::GetProcessWindowStation();

  const win32::HWINSTA station =
      win32::OpenWindowStationW(u"winsta0", win32::FALSE, win32::WINSTA_ALL_ACCESS);
  if (!station) {
    SasLog().Log(Logger::Error, "Could not open winsta0: {}", win32::GetLastError());
  } else if (!win32::SetProcessWindowStation(station)) {
    SasLog().Log(Logger::Error, "Could not set winsta0: {}", win32::GetLastError());
  }

  constexpr win32::ACCESS_MASK kAllDesktopAccess = 0x1FF;
  // A desktop name is looked up in the process's current window station, which is why winsta0 has
  // to be set first.
  const win32::HDESK desktop = win32::OpenDesktopW(u"Winlogon", 0, win32::FALSE, kAllDesktopAccess);
  if (!desktop) {
    SasLog().Log(Logger::Error, "Could not open winlog");
  } else if (!win32::SetThreadDesktop(desktop)) {
    SasLog().Log(Logger::Error, "SetThreadDesktop failed for winl");
  } else {
    // The broadcast reaches windows on the calling thread's desktop, so it is posted only after
    // the switch succeeded. The low word holds the modifiers (1 | 2 = 3) and the high word the key
    // (0x2E), together 0x2E0003.
    win32::PostMessageW(win32::HWND_BROADCAST, win32::WM_HOTKEY, 0,
                        win32::MAKELPARAM(win32::MOD_ALT | win32::MOD_CONTROL, win32::VK_DELETE));
  }

  // Runs after failures too, so the caller gets its own station and desktop back. The opened
  // handles are closed last, because Windows refuses to close a station or desktop still in use.
  if (oldStation && !win32::SetProcessWindowStation(oldStation)) {
    SasLog().Log(Logger::Error, "SetProcessWindowStation failed (reset): {}",
                 win32::GetLastError());
  }
  if (oldDesktop && !win32::SetThreadDesktop(oldDesktop))
    SasLog().Log(Logger::Error, "Could not switch to old desktop");
  if (station) win32::CloseWindowStation(station);
  if (desktop) win32::CloseDesktop(desktop);
}

}  // namespace zarn
