/*
 * Answers system metrics from two sources. The virtual-screen values are worked out from the
 * current monitors on every call, so they follow each layout change, while the cursor size,
 * swapped buttons and remote session come from per-process atomics that the sim setters write.
 * Each atomic is created on first use together with a reset callback that restores its default.
 */
#include "win32/DisplayMetrics.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "win32/DisplaySim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"

namespace win32 {
namespace {

// A per-process switch that Reset() turns off again.
std::atomic<bool>* NewResetFlag() {
  // Never freed, because the reset callback keeps the raw pointer for as long as the process runs.
  auto* flag = new std::atomic<bool>(false);
  detail::OnReset([flag] { flag->store(false); });
  return flag;
}

std::atomic<bool>& SwappedButtons() {
  // The static local makes the flag and registers its callback once, however many threads ask.
  static auto* swapped = NewResetFlag();
  return *swapped;
}

std::atomic<bool>& RemoteSession() {
  static auto* remote = NewResetFlag();
  return *remote;
}

std::atomic<int>& CursorSize() {
  static auto* size = [] {
    auto* pixels = new std::atomic<int>(32);
    detail::OnReset([pixels] { pixels->store(32); });
    return pixels;
  }();
  return *size;
}

}  // namespace

namespace detail {

RECT VirtualScreen() {
  constexpr LONG kMax = std::numeric_limits<LONG>::max();
  constexpr LONG kMin = std::numeric_limits<LONG>::min();
  // Starts inside out, so the first monitor replaces all four edges. Monitors spanning 0 to 1920
  // and -1280 to 0 give left -1280 and right 1920.
  RECT box{kMax, kMax, kMin, kMin};
  for (const detail::MonitorRecord& m : detail::CurrentMonitors()) {
    box.left = std::min(box.left, m.setup.x);
    box.top = std::min(box.top, m.setup.y);
    box.right = std::max(box.right, m.setup.x + m.setup.width);
    box.bottom = std::max(box.bottom, m.setup.y + m.setup.height);
  }
  // With no monitors the box is still inside out, and an empty rectangle is returned.
  return box.left > box.right ? RECT{} : box;
}

}  // namespace detail

int GetSystemMetrics(int index) {
  detail::ApiCall call("GetSystemMetrics", detail::CallText::Number(index));
  switch (index) {
    case SM_CXCURSOR:
    case SM_CYCURSOR:
      return call.Return(CursorSize().load());
    case SM_SWAPBUTTON:
      return call.Return(SwappedButtons().load() ? 1 : 0);
    case SM_XVIRTUALSCREEN:
      return call.Return(static_cast<int>(detail::VirtualScreen().left));
    case SM_YVIRTUALSCREEN:
      return call.Return(static_cast<int>(detail::VirtualScreen().top));
    case SM_CXVIRTUALSCREEN: {
      // One snapshot supplies both edges, so a layout change in between cannot mix two layouts.
      const RECT box = detail::VirtualScreen();
      return call.Return(static_cast<int>(box.right - box.left));
    }
    case SM_CYVIRTUALSCREEN: {
      const RECT box = detail::VirtualScreen();
      return call.Return(static_cast<int>(box.bottom - box.top));
    }
    case SM_REMOTESESSION:
      return call.Return(RemoteSession().load() ? 1 : 0);
    default:
      call.Unmodelled("index " + std::to_string(index));
      return call.Return(0);
  }
}

namespace sim {

void SetMouseButtonsSwapped(bool swapped) { SwappedButtons().store(swapped); }
void SetCursorSize(int pixels) { CursorSize().store(pixels); }
void SetRemoteSession(bool remote) { RemoteSession().store(remote); }

}  // namespace sim
}  // namespace win32
