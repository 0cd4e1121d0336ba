#pragma once

// The desktop window manager: whether it composes the desktop, so that a window's translucent
// pixels blend with what lies below it. Windows 8 and later always compose. On the X11 desktop
// (ZARN_SIM_DISPLAY=x11) the answer is whether the X screen has a compositing manager (an owner
// of its _NET_WM_CM_S<n> selection); without one, the server shows a translucent window's
// pixels as they are, its transparent ones black.

#include "win32/Errors.h"
#include "win32/Types.h"

namespace win32 {

// S_OK with `enabled` set; E_INVALIDARG without a place for the answer.
HRESULT DwmIsCompositionEnabled(BOOL* enabled);

}  // namespace win32
