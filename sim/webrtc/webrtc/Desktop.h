#pragma once

#include <memory>
#include <string>

#include "win32/Types.h"

namespace webrtc {

// A Windows desktop (the input desktop, the calling thread's, or one by name). A desktop that
// was opened here is closed with the object; the thread's own desktop is only borrowed.
class Desktop {
 public:
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Each is null when the desktop cannot be opened (the cause stays in the last error).
  static std::unique_ptr<Desktop> GetDesktop(const char16_t* name);
  static std::unique_ptr<Desktop> GetInputDesktop();
  static std::unique_ptr<Desktop> GetThreadDesktop();

  bool GetName(std::u16string* name) const;
  // Same name; false when either name cannot be read.
  bool IsSame(const Desktop& other) const;
  // Moves the calling thread to this desktop.
  bool SetThreadDesktop() const;

 private:
  Desktop(win32::HDESK desktop, bool own) : desktop_(desktop), own_(own) {}

  win32::HDESK const desktop_;
  bool const own_;
};

}  // namespace webrtc
