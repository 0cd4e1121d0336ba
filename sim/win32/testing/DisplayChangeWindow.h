#pragma once

// For the display family's tests: a top-level window of the calling thread that counts the
// WM_DISPLAYCHANGE broadcasts it gets. One at a time.

#include <chrono>

#include "win32/Windows.h"

namespace win32::test {

class DisplayChangeWindow {
 public:
  DisplayChangeWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Count;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);  // fails harmlessly once it is registered
    window_ = CreateWindowExW(0, kClass, u"", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
    changes_ = 0;
  }
  ~DisplayChangeWindow() {
    if (window_) DestroyWindow(window_);
  }
  DisplayChangeWindow(const DisplayChangeWindow&) = delete;
  DisplayChangeWindow& operator=(const DisplayChangeWindow&) = delete;

  bool created() const { return window_ != nullptr; }
  int changes() const { return changes_; }

  // Runs this thread's messages until `count` changes have arrived; false after 20 s.
  bool WaitFor(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes_ < count && std::chrono::steady_clock::now() < deadline) {
      MsgWaitForMultipleObjectsEx(0, nullptr, 200, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    return changes_ >= count;
  }

 private:
  static constexpr const char16_t* kClass = u"test.display.changes";
  static LRESULT Count(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_DISPLAYCHANGE) ++changes_;
    return DefWindowProcW(hwnd, msg, w, l);
  }

  static inline int changes_ = 0;
  HWND window_ = nullptr;
};

}  // namespace win32::test
