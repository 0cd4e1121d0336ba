#pragma once

#include <Qt>

class QWidget;

namespace zarn {

// Once the widget's native window exists: gives it the tool-window and top-most extended styles,
// so it has no taskbar button and stays above normal windows. Qt main thread only.
void AddToolTopmostStyles(QWidget* window);

// Puts the widget's native window at the top of the top-most windows and shows it, without
// moving, sizing or activating it. Nothing when the native window does not exist.
void RaiseTopmost(QWidget* window);

// Makes the widget a plain frameless top-level window that stays on top, whatever window type
// (sheet, popup, cover window) it started as, with `extra` flags added (for example
// Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus for a click-through overlay).
void SetFloatingWindowFlags(QWidget* window, Qt::WindowFlags extra = {});

}  // namespace zarn
