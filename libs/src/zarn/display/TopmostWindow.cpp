/*
 * Applies stay-on-top behaviour at two levels: Qt window flags, and extended styles and stacking
 * order set on the native window through Win32 calls. The native calls skip a widget whose window
 * has not been created.
 */
#include "zarn/display/TopmostWindow.h"

#include <QWidget>

#include "win32/Messages.h"

namespace zarn {
namespace {

win32::HWND NativeWindow(QWidget* window) {
  // winId() would create the native window as a side effect, so the state is tested first.
  if (!window->testAttribute(Qt::WA_WState_Created)) return nullptr;
  return reinterpret_cast<win32::HWND>(window->winId());
}

}  // namespace

void AddToolTopmostStyles(QWidget* window) {
  const win32::HWND hwnd = NativeWindow(window);
  if (!hwnd) return;
  const win32::LONG_PTR style = win32::GetWindowLongPtrW(hwnd, win32::GWL_EXSTYLE);
  win32::SetWindowLongPtrW(hwnd, win32::GWL_EXSTYLE,
                           style | win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST);
}

void SetFloatingWindowFlags(QWidget* window, Qt::WindowFlags extra) {
  // The sheet, popup and cover-window bits of the window type.
  constexpr int kWindowTypeBitsCleared = 0x4c;
  // setWindowFlags hides a visible widget, so the caller has to show it afterwards.
  window->setWindowFlags(window->windowFlags() & ~Qt::WindowFlags(kWindowTypeBitsCleared));
  window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint |
                         Qt::WindowStaysOnTopHint | extra);
}

void RaiseTopmost(QWidget* window) {
  const win32::HWND hwnd = NativeWindow(window);
  if (!hwnd) return;
  win32::SetWindowPos(hwnd, win32::HWND_TOPMOST, 0, 0, 0, 0,
                      win32::SWP_NOSIZE | win32::SWP_NOMOVE | win32::SWP_SHOWWINDOW);
}

}  // namespace zarn
