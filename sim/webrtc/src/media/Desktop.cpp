/*
 * Wraps Win32 desktop handles: opens a desktop by name, fetches the input desktop or the calling
 * thread's own, compares them and moves the thread to one. Each factory returns null when the
 * system gives no handle, and notes whether the object owns it, which decides whether the
 * destructor closes it.
 */
#include "webrtc/Desktop.h"

#include <vector>

#include "win32/Desktops.h"
#include "win32/Processes.h"

namespace webrtc {
namespace {

constexpr win32::ACCESS_MASK kDesktopAccess =
    win32::DESKTOP_READOBJECTS | win32::DESKTOP_SWITCHDESKTOP | win32::GENERIC_WRITE;

}  // namespace

Desktop::~Desktop() {
  if (own_ && desktop_ != nullptr) win32::CloseDesktop(desktop_);
}

std::unique_ptr<Desktop> Desktop::GetDesktop(const char16_t* name) {
  win32::HDESK desktop = win32::OpenDesktopW(name, 0, win32::FALSE, kDesktopAccess);
  if (desktop == nullptr) return nullptr;
  return std::unique_ptr<Desktop>(new Desktop(desktop, true));
}

std::unique_ptr<Desktop> Desktop::GetInputDesktop() {
  win32::HDESK desktop = win32::OpenInputDesktop(0, win32::FALSE, kDesktopAccess);
  if (desktop == nullptr) return nullptr;
  return std::unique_ptr<Desktop>(new Desktop(desktop, true));
}

std::unique_ptr<Desktop> Desktop::GetThreadDesktop() {
  win32::HDESK desktop = win32::GetThreadDesktop(win32::GetCurrentThreadId());
  if (desktop == nullptr) return nullptr;
  // Borrowed: a handle from GetThreadDesktop does not need closing.
  return std::unique_ptr<Desktop>(new Desktop(desktop, false));
}

bool Desktop::GetName(std::u16string* name) const {
  if (desktop_ == nullptr || name == nullptr) return false;
  win32::DWORD needed = 0;
  // The first call only learns the size.
  if (win32::GetUserObjectInformationW(desktop_, win32::UOI_NAME, nullptr, 0, &needed) ||
      needed == 0)
    return false;
  // The size is in bytes. For Default, 16 bytes with the terminator give 17 / 2 + 1 = 9
  // characters, so a zero always follows what the call wrote.
  std::vector<char16_t> buffer((needed + 1) / sizeof(char16_t) + 1, u'\0');
  if (!win32::GetUserObjectInformationW(desktop_, win32::UOI_NAME, buffer.data(), needed, &needed))
    return false;
  name->assign(buffer.data());
  return true;
}

bool Desktop::IsSame(const Desktop& other) const {
  std::u16string mine, theirs;
  return GetName(&mine) && other.GetName(&theirs) && mine == theirs;
}

bool Desktop::SetThreadDesktop() const { return win32::SetThreadDesktop(desktop_) != win32::FALSE; }

}  // namespace webrtc
