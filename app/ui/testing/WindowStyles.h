#pragma once

// For tests of the presenter's windows: the extended styles a window was given.

#include <QWidget>
#include <optional>

#include "win32/MessagesSim.h"

namespace zarn::test {

inline std::optional<win32::sim::WindowStyleRecord> StylesOf(QWidget* window) {
  return win32::sim::WindowStyles(reinterpret_cast<win32::HWND>(window->winId()));
}

inline bool IsToolTopmost(QWidget* window) {
  const auto styles = StylesOf(window);
  constexpr auto wanted = win32::WS_EX_TOOLWINDOW | win32::WS_EX_TOPMOST;
  return styles && (styles->exStyle & wanted) == wanted;
}

}  // namespace zarn::test
