#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarn/protocol/messages/display.pb.h"

namespace zarn {

// Virtual displays a viewer may ask for: 8 with the host's virtual display driver, else none.
inline constexpr size_t kMaxVirtualDisplaysWithDriver = 8;
inline constexpr int kMaxVirtualDisplayModes = 1024;
inline constexpr int32_t kMaxVirtualDisplaySide = 16384;
// The highest refresh rate (Hz) the virtual monitor driver publishes a mode with; 0 is unset
// (60 Hz).
inline constexpr uint32_t kMaxVirtualDisplayRefreshRate = 500;
// Not a valid virtual_monitor_id.
inline constexpr uint32_t kInvalidVirtualMonitorId = 0xFFFFFFFFu;

struct CreateDisplaysCheck {
  bool accepted = false;
  // Refused: the line the virtual-display server logs before dropping the request.
  std::string error;
  // Accepted: the displays are keyed by virtual_monitor_id (else by their position in the list).
  bool keyedById = false;
  // Refused for its ids (mixed, repeated or invalid) after the count and the modes passed: the
  // request is well-formed enough to supersede a pending mode update first.
  bool refusedForIds = false;
};

// The checks of a create-displays request, in order; the first failure refuses it as a whole:
// at most `maxDisplays` displays; for each display in turn 1 to 1024 modes, then every mode
// 1..16384 pixels on each side and a refresh rate the driver publishes (0, unset, or up to
// 500 Hz); virtual_monitor_id on every display or on none; then for each id in turn: never
// 4294967295, never one met before.
CreateDisplaysCheck CheckCreateDisplays(
    const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request, size_t maxDisplays);

namespace detail {
CreateDisplaysCheck RefuseCreateDisplays(std::string error);
CreateDisplaysCheck CheckCreateDisplaysIds(
    const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request);
// Both sides within 1..kMaxVirtualDisplaySide, with one branch: the check runs for every mode
// of a request.
inline bool VirtualDisplaySidesInRange(int32_t width, int32_t height) {
  static_assert((kMaxVirtualDisplaySide & (kMaxVirtualDisplaySide - 1)) == 0);
  const auto below = [](int32_t side) { return static_cast<uint32_t>(side) - 1u; };
  return ((below(width) | below(height)) & ~static_cast<uint32_t>(kMaxVirtualDisplaySide - 1)) == 0;
}
}  // namespace detail

// The same checks, handing every mode that passes its size check to `visit` (display index,
// mode, its width and height as checked) as they run, so that a caller converting the modes
// reads the request once. The modes of one display are visited in order before the next
// display's. Every mode was visited exactly when the request is accepted or refused only for its
// ids.
template <typename Visit>
CreateDisplaysCheck CheckCreateDisplays(
    const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request, size_t maxDisplays,
    Visit&& visit) {
  const auto& displays = request.displays();
  if (static_cast<size_t>(displays.size()) > maxDisplays) {
    return detail::RefuseCreateDisplays(
        fmt::format("Too many displays requested: {}", displays.size()));
  }
  // Each display's mode count, then its sizes and rates, before the next display: a request with
  // several faults is refused for the first one met in that order.
  for (int i = 0; i < displays.size(); ++i) {
    const auto& display = displays[i];
    if (display.modes_size() < 1 || display.modes_size() > kMaxVirtualDisplayModes) {
      return detail::RefuseCreateDisplays(
          fmt::format("Bad number of display modes: {}", display.modes_size()));
    }
    for (const auto& mode : display.modes()) {
      const auto& size = mode.size();
      const int32_t width = size.width();
      const int32_t height = size.height();
      if (!detail::VirtualDisplaySidesInRange(width, height)) {
        return detail::RefuseCreateDisplays(fmt::format("Bad mode size: {}x{}", width, height));
      }
      // The driver drops a mode above its rate, and with it a monitor left without modes.
      if (mode.refresh_rate() > kMaxVirtualDisplayRefreshRate) {
        return detail::RefuseCreateDisplays(
            fmt::format("Bad mode refresh rate: {}", mode.refresh_rate()));
      }
      visit(i, mode, width, height);
    }
  }
  return detail::CheckCreateDisplaysIds(request);
}

// The entry of a display-layout request that a host display is matched to: the one with the
// display's id, else the one at the display's position in the host's screen list, else the first;
// null when the request has no entries.
const rtcproto::DisplayInfo* MatchDisplayEntry(const rtcproto::SetDisplayMesg& request,
                                               std::string_view displayId, size_t position);

// The video encoder's frame-rate limit from a capture request: max_fps rounded up and clamped to
// 1..500, then max_fps_legacy rounded up and clamped to 1..60 (so the older field wins). Nothing
// when neither is present; a value that is not a number is ignored.
std::optional<int> EncoderFpsLimit(const rtcproto::SetDesktopCaptureDisplayMesg& request);

// The capture pacing's frame rate: max_fps_legacy clamped to 0.01..60, then max_fps clamped to
// 0.01..`configuredMax` (so the newer field wins). A value that is not a number is ignored.
std::optional<double> CapturePacingFps(const rtcproto::SetDesktopCaptureDisplayMesg& request,
                                       double configuredMax);

}  // namespace zarn
