/*
 * Creates a hidden window and forwards its messages to a signal. Create passes the object to the
 * window as its creation parameter; WindowProc stores that pointer in the window's user data on
 * WM_NCCREATE and uses it for later messages.
 */
#include "zarn/base/BroadcastWindow.h"

#include <fmt/format.h>

#include "win32/Errors.h"
#include "win32/Processes.h"
#include "zarn/base/StringUtils.h"

namespace zarn {

BroadcastWindow::BroadcastWindow(const std::shared_ptr<Logger::LogComponent>& owner_log)
    : log_(owner_log->CreateChild("bcastwnd")) {}

BroadcastWindow::~BroadcastWindow() {
  // Destroying comes first, so slots still receive the messages sent during destruction. Windows
  // lets only the creating thread destroy a window.
  if (window_) win32::DestroyWindow(window_);
  WindowMessage.disconnect_all();
}

bool BroadcastWindow::Create() {
  if (window_) return true;
  const win32::HINSTANCE instance = win32::GetModuleHandleW(nullptr);
  // One class per thread: its name carries the creating thread's id.
  const std::u16string class_name =
      Utf8ToWide(fmt::format("com.tevlo.zarn.bcastwnd-{}", win32::GetCurrentThreadId()));
  win32::WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = 0;
  window_class.lpfnWndProc = &BroadcastWindow::WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name.c_str();
  if (!win32::RegisterClassExW(&window_class)) {
    const win32::DWORD error = win32::GetLastError();
    // The class is not unregistered with the window, so a later window on the same thread finds it
    // present and can use it.
    if (error != win32::ERROR_CLASS_ALREADY_EXISTS) {
      log_->Log(Logger::Error, "RegisterClassEx failed: 0x{:x}", error);
      return false;
    }
  }
  // Never shown, and top-level so that broadcast messages reach it.
  const win32::HWND window =
      win32::CreateWindowExW(0, class_name.c_str(), nullptr, win32::WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                             nullptr, nullptr, instance, this);
  if (!window) {
    log_->Log(Logger::Error, "CreateWindow failed: 0x{:x}", win32::GetLastError());
    return false;
  }
  // Messages sent during creation reach the slots before this assignment, so slots should use the
  // handle they are passed, not Window().
  window_ = window;
  return true;
}

win32::LRESULT BroadcastWindow::WindowProc(win32::HWND hwnd, win32::UINT message,
                                           win32::WPARAM wparam, win32::LPARAM lparam) {
  // Returning TRUE lets creation continue; this first message is not signalled.
  if (message == win32::WM_NCCREATE && win32::GetWindowLongPtrW(hwnd, win32::GWLP_USERDATA) == 0) {
    const auto* create = reinterpret_cast<const win32::CREATESTRUCTW*>(lparam);
    win32::SetWindowLongPtrW(hwnd, win32::GWLP_USERDATA,
                             reinterpret_cast<win32::LONG_PTR>(create->lpCreateParams));
    return win32::TRUE;
  }
  auto* self =
      reinterpret_cast<BroadcastWindow*>(win32::GetWindowLongPtrW(hwnd, win32::GWLP_USERDATA));
  if (!self) return 0;  // messages that come before WM_NCCREATE
  // The default window procedure is never called: what no slot answers returns 0.
  win32::LRESULT result = 0;
  self->WindowMessage(hwnd, message, wparam, lparam, result);
  return result;
}

}  // namespace zarn
