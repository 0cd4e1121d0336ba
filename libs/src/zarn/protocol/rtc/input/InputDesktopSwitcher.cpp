/*
 * Moves the calling thread to the desktop that receives input now, and undoes the move at the end.
 * A switch opens the input desktop, compares its name with the held one, and on a change moves the
 * thread before it closes the old handle. The held state is updated only once the move has
 * succeeded, so a failed call can simply be repeated.
 */
#include "zarn/protocol/rtc/input/InputDesktopSwitcher.h"

#include <vector>

#include "win32/Desktops.h"
#include "win32/Errors.h"
#include "win32/Processes.h"

namespace zarn {

InputDesktopSwitcher::InputDesktopSwitcher(LogComponentPtr log) : log_(std::move(log)) {}

InputDesktopSwitcher::~InputDesktopSwitcher() {
  if (!held_) return;
  // SetThreadDesktop acts on the calling thread, so a restore from another thread would move the
  // wrong one.
  if (win32::GetCurrentThreadId() == owningThread_) {
    if (!initial_) {
      log_->Log(Logger::Warn, "No original thread desktop to restore");
    } else if (!win32::SetThreadDesktop(initial_)) {
      log_->Log(Logger::Warn, "Could not restore thread desktop: 0x{:x}", win32::GetLastError());
    }
  } else {
    log_->Log(Logger::Warn, "Desktop switcher destroyed off its thread");
  }
  heldName_.clear();
  win32::CloseDesktop(held_);
}

bool InputDesktopSwitcher::SwitchToInputDesktop() {
  win32::HDESK desktop = win32::OpenInputDesktop(
      0, win32::FALSE, win32::GENERIC_READ | win32::GENERIC_WRITE | win32::GENERIC_EXECUTE);
  if (!desktop) {
    log_->Log(Logger::Error, "Could not open input desktop: 0x{:x}", win32::GetLastError());
    return false;
  }
  std::u16string name = GetDesktopName(desktop);
  if (name.empty()) {
    win32::CloseDesktop(desktop);
    return false;
  }
  // Opening yields a new handle even for the same desktop, so names are compared, not handles.
  if (name == heldName_) {
    win32::CloseDesktop(desktop);
    return true;
  }
  win32::HDESK previous = win32::GetThreadDesktop(win32::GetCurrentThreadId());
  if (!win32::SetThreadDesktop(desktop)) {
    log_->Log(Logger::Error, "Could not set thread desktop: 0x{:x}", win32::GetLastError());
    win32::CloseDesktop(desktop);
    return false;
  }
  if (!held_) {
    initial_ = previous;
    owningThread_ = win32::GetCurrentThreadId();
  } else {
    // Closed only now: Windows refuses to close a desktop that a thread still uses.
    win32::CloseDesktop(held_);
  }
  held_ = desktop;
  heldName_ = std::move(name);
  return true;
}

std::u16string InputDesktopSwitcher::GetDesktopName(win32::HDESK desktop) {
  win32::DWORD needed = 0;
  if (!win32::GetUserObjectInformationW(desktop, win32::UOI_NAME, nullptr, 0, &needed) &&
      win32::GetLastError() != win32::ERROR_INSUFFICIENT_BUFFER) {
    log_->Log(Logger::Error, "Could not get desktop name size: 0x{:x}", win32::GetLastError());
    return {};
  }
  // The size is in bytes: "Default" with its terminator needs 16, giving 16 / 2 + 1 = 9 zeroed
  // units.
  std::vector<char16_t> buffer(needed / 2 + 1, u'\0');
  if (!win32::GetUserObjectInformationW(desktop, win32::UOI_NAME, buffer.data(),
                                        static_cast<win32::DWORD>(buffer.size() * 2), &needed)) {
    log_->Log(Logger::Error, "Could not get desktop name: 0x{:x}", win32::GetLastError());
    return {};
  }
  return std::u16string(buffer.data());
}

}  // namespace zarn
