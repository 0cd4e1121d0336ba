// The effective DPI of a monitor and the thread's DPI awareness.

#include <algorithm>
#include <array>

#include "win32/Display.h"
#include "win32/DisplaySim.h"
#include "win32/Errors.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"

namespace win32 {
namespace {

constexpr std::array<uint32_t, 12> kScalePercents = {100, 125, 150, 175, 200, 225,
                                                     250, 300, 350, 400, 450, 500};
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);

// As a number, so that the thread's value needs no dynamic initialisation; -1 is unaware.
thread_local intptr_t threadContext = -1;

bool KnownContext(DPI_AWARENESS_CONTEXT context) {
  const auto value = reinterpret_cast<intptr_t>(context);
  return value <= -1 && value >= -5;
}

}  // namespace

uint32_t detail::CurrentDpiPercent(const sim::DpiSetup& dpi) {
  // The recommended scale sits at the table entry nearest to its percentage.
  int64_t recommended = 0;
  for (size_t i = 1; i < kScalePercents.size(); ++i)
    if (std::abs(int64_t{kScalePercents[i]} - dpi.recommendedPercent) <
        std::abs(int64_t{kScalePercents[recommended]} - dpi.recommendedPercent))
      recommended = static_cast<int64_t>(i);
  const int64_t index = std::clamp<int64_t>(recommended + dpi.curRel, 0,
                                            static_cast<int64_t>(kScalePercents.size()) - 1);
  return kScalePercents[static_cast<size_t>(index)];
}

HRESULT GetDpiForMonitor(HMONITOR monitor, MONITOR_DPI_TYPE type, UINT* dpiX, UINT* dpiY) {
  detail::ApiCall call("GetDpiForMonitor", {}, "type " + std::to_string(type));
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (dpiX == nullptr || dpiY == nullptr) return call.Return(kInvalidArg);
  if (type != MDT_EFFECTIVE_DPI) {
    call.Unmodelled("type " + std::to_string(type));
    return call.Return(kInvalidArg);
  }
  const auto m = detail::FindMonitor(monitor);
  if (!m) return call.Return(kInvalidArg);
  // A thread that is not per-monitor aware is told the system's unscaled DPI.
  const UINT dpi =
      threadContext == reinterpret_cast<intptr_t>(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)
          ? detail::CurrentDpiPercent(m->setup.dpi) * 96 / 100
          : 96;
  *dpiX = dpi;
  *dpiY = dpi;
  return call.Return(HRESULT{0});
}

DPI_AWARENESS_CONTEXT SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT context) {
  detail::ApiCall call("SetThreadDpiAwarenessContext");
  if (auto code = call.Fault()) {
    SetLastError(*code);
    return call.Return(DPI_AWARENESS_CONTEXT{nullptr});
  }
  if (!KnownContext(context)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return call.Return(DPI_AWARENESS_CONTEXT{nullptr});
  }
  const auto previous = reinterpret_cast<DPI_AWARENESS_CONTEXT>(threadContext);
  threadContext = reinterpret_cast<intptr_t>(context);
  return call.Return(previous);
}

namespace sim {

DPI_AWARENESS_CONTEXT ThreadDpiAwarenessContext() {
  return reinterpret_cast<DPI_AWARENESS_CONTEXT>(threadContext);
}

}  // namespace sim
}  // namespace win32
