/*
 * Validates and interprets display requests from a peer: whether new virtual displays carry
 * consistent ids, which entry applies to a given display, and which frame rates the encoder and
 * the capture pacing should use. The functions hold no state and report through their return
 * values.
 */
#include "zarn/protocol/messages/DisplayRequests.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace zarn {

namespace detail {

CreateDisplaysCheck RefuseCreateDisplays(std::string error) {
  return {false, std::move(error), false};
}

CreateDisplaysCheck CheckCreateDisplaysIds(
    const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request) {
  const auto refuse = [](std::string error) {
    return CreateDisplaysCheck{false, std::move(error), false, true};
  };
  const auto& displays = request.displays();
  const auto withId = std::count_if(displays.begin(), displays.end(),
                                    [](const auto& d) { return d.has_virtual_monitor_id(); });
  // Ids are all or nothing. An empty request passes too, and is reported as having no ids.
  if (withId != 0 && withId != displays.size()) {
    return refuse("Mixed populated/absent virtualMonitorId in CreateDisplays request — rejecting");
  }
  if (withId != 0) {
    std::set<uint32_t> seen;
    for (const auto& display : displays) {
      const uint32_t id = display.virtual_monitor_id();
      if (id == kInvalidVirtualMonitorId) {
        return refuse(
            "virtualMonitorId UINT32_MAX is invalid (would wrap to MONITOR_UID_INVALID at the "
            "Windows driver boundary) — rejecting CreateDisplays");
      }
      if (!seen.insert(id).second) {
        return refuse(
            fmt::format("Duplicate virtualMonitorId {} in CreateDisplays — rejecting", id));
      }
    }
  }
  return {true, {}, withId != 0};
}

}  // namespace detail

CreateDisplaysCheck CheckCreateDisplays(
    const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request, size_t maxDisplays) {
  return CheckCreateDisplays(request, maxDisplays, [](int, const auto&, int32_t, int32_t) {});
}

// Tries an exact id first, then the entry at the same position, then the first entry, so null
// means only that the request is empty. The pointer refers into the request.
const rtcproto::DisplayInfo* MatchDisplayEntry(const rtcproto::SetDisplayMesg& request,
                                               std::string_view displayId, size_t position) {
  const auto& entries = request.displays();
  if (entries.empty()) return nullptr;
  for (const auto& entry : entries) {
    if (entry.id() == displayId) return &entry;
  }
  if (position < static_cast<size_t>(entries.size())) return &entries[static_cast<int>(position)];
  return &entries[0];
}

// Rounds up to whole frames, so 29.97 becomes 30 and 0 becomes 1. The legacy field is applied last
// and wins when both are set; NaN leaves the earlier result alone.
std::optional<int> EncoderFpsLimit(const rtcproto::SetDesktopCaptureDisplayMesg& request) {
  std::optional<int> limit;
  auto apply = [&](float fps, double max) {
    if (std::isnan(fps)) return;
    limit = static_cast<int>(std::clamp(std::ceil(static_cast<double>(fps)), 1.0, max));
  };
  if (request.has_max_fps()) apply(request.max_fps(), 500.0);
  if (request.has_max_fps_legacy()) apply(request.max_fps_legacy(), 60.0);
  return limit;
}

// Keeps fractions, and applies the fields in the opposite order to EncoderFpsLimit, so max_fps
// wins here.
std::optional<double> CapturePacingFps(const rtcproto::SetDesktopCaptureDisplayMesg& request,
                                       double configuredMax) {
  std::optional<double> fps;
  auto apply = [&](float value, double max) {
    if (std::isnan(value)) return;
    // The inner max keeps the upper bound from dropping below 0.01, since std::clamp requires
    // ordered bounds.
    fps = std::clamp(static_cast<double>(value), 0.01, std::max(0.01, max));
  };
  if (request.has_max_fps_legacy()) apply(request.max_fps_legacy(), 60.0);
  if (request.has_max_fps()) apply(request.max_fps(), configuredMax);
  return fps;
}

}  // namespace zarn
