#pragma once

#include "win32/Handles.h"

namespace zarn {

// Closes a kernel handle when it goes out of scope, on every path. Null and
// INVALID_HANDLE_VALUE hold nothing.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(win32::HANDLE h) : handle_(h) {}
  ~ScopedHandle() {
    if (handle_ && handle_ != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  win32::HANDLE get() const { return handle_; }
  win32::HANDLE* receive() { return &handle_; }

 private:
  win32::HANDLE handle_ = nullptr;
};

}  // namespace zarn
