/*
 * Finds the request by polling the desktop's mapped top-level windows for one of the right place
 * and size, and judges from a grab of the screen whether it really shows. WaitForToast hands out
 * the rectangle that ClickToastButton needs to aim its click; WaitForToastGone polls until no
 * window matches. Nothing is kept between calls.
 */
#include "testing/AgentToast.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

namespace zarn::host_test {

namespace {

using Clock = std::chrono::steady_clock;

// The request's window at the screen's right edge: with `full`, only once it has slid in
// fully; else also while it slides.
std::optional<win32::RECT> ToastOnScreen(win32::sim::XvfbDesktop& x, int screenWidth, bool full) {
  // On a screen 1280 wide the right edge must be 1279, and a request fully in then has its left
  // edge at 888.
  for (const auto& window : x.MappedTopLevelWindows())
    if (window.rect.right == screenWidth - 1 &&
        window.rect.bottom - window.rect.top == kToastHeight &&
        (!full || window.rect.right - window.rect.left == kToastWidth))
      return window.rect;
  return std::nullopt;
}

int ScreenWidth(win32::sim::XvfbDesktop& x) {
  int width = 0;
  x.GrabScreen(&width);
  return width;
}

}  // namespace

bool WaitForToast(win32::sim::XvfbDesktop& x, std::chrono::milliseconds limit, win32::RECT& toast,
                  std::string& why) {
  const int width = ScreenWidth(x);
  if (width == 0) {
    why = "the screen could not be read";
    return false;
  }
  // One deadline covers both loops. It is tested only after a failed look, so even a zero limit
  // looks once.
  const auto until = Clock::now() + limit;
  std::optional<win32::RECT> found;
  while (!(found = ToastOnScreen(x, width, true))) {
    if (Clock::now() > until) {
      why = "no request slid in at the bottom right of the screen";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  while (!DrawnAt(x, *found)) {
    if (Clock::now() > until) {
      why = "the request is not to be seen on the screen";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  toast = *found;
  return true;
}

bool ClickToastButton(win32::sim::XvfbDesktop& x, const win32::RECT& toast, ToastButton button) {
  // A third is (391 - 30) / 3 = 120, so the buttons start at 10, 135 and 260 and the clicks land
  // 70, 195 and 320 from the toast's left edge.
  const int third = (kToastWidth - 30) / 3;
  const int left = 10 + static_cast<int>(button) * (third + 5);
  return x.Click(static_cast<int>(toast.left) + left + third / 2,
                 static_cast<int>(toast.top) + 120 + 15);
}

bool WaitForToastGone(win32::sim::XvfbDesktop& x, std::chrono::milliseconds limit) {
  const int width = ScreenWidth(x);
  if (width == 0) return false;
  const auto until = Clock::now() + limit;
  // A partial width counts here, so a request still sliding out keeps the wait going.
  while (ToastOnScreen(x, width, false)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool DrawnAt(win32::sim::XvfbDesktop& x, const win32::RECT& rect) {
  int width = 0;
  int height = 0;
  const auto screen = x.GrabScreen(&width, &height);
  if (screen.empty()) return false;
  std::set<uint32_t> colours;
  // Clipped to the screen, since a rectangle reaching past an edge would index outside the grab.
  for (win32::LONG y = std::max<win32::LONG>(rect.top, 0);
       y < std::min<win32::LONG>(rect.bottom, height); ++y)
    for (win32::LONG px = std::max<win32::LONG>(rect.left, 0);
         px < std::min<win32::LONG>(rect.right, width); ++px)
      colours.insert(screen[size_t(y) * size_t(width) + size_t(px)]);
  return colours.size() > 2;
}

}  // namespace zarn::host_test
