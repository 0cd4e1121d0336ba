#pragma once

// The agent's toast (its screen-sharing request) as the person at the host sees it on an X
// desktop: found by its window's place and size, and answered by a click on one of its buttons.
// Used by the road tests with the real agent on an XvfbDesktop.

#include <chrono>
#include <string>

#include "win32/testing/XvfbDesktop.h"

namespace zarn::host_test {

// The request's full size; it slides in at the bottom right of the screen.
inline constexpr int kToastWidth = 391;
inline constexpr int kToastHeight = 162;

enum class ToastButton { AllowControl, ViewOnly, Ignore };

// Waits until a request has slid in fully at the bottom right of the screen and is drawn there
// (not covered, by a window black without a compositing manager, say); its place on the screen.
// False with the reason in `why` after `limit`.
bool WaitForToast(win32::sim::XvfbDesktop& x, std::chrono::milliseconds limit, win32::RECT& toast,
                  std::string& why);

// A click in the middle of `button` of the request at `toast`, as the person's hand makes it:
// the three buttons share the row at y 120 (31 high) in equal thirds.
bool ClickToastButton(win32::sim::XvfbDesktop& x, const win32::RECT& toast, ToastButton button);

// Waits until no request is on the screen (it slides out once answered); false after `limit`.
bool WaitForToastGone(win32::sim::XvfbDesktop& x, std::chrono::milliseconds limit);

// Whether the screen shows something drawn in `rect`: more than two colours (the bare X
// desktop's weave has two, a black window one).
bool DrawnAt(win32::sim::XvfbDesktop& x, const win32::RECT& rect);

}  // namespace zarn::host_test
