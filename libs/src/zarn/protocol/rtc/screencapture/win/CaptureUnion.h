#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/display/screens/ScreenConfig.h"

namespace zarn {

// The smallest rectangle holding the capture rectangles of every screen; empty for none.
inline Rect UnionOfCaptureRects(const std::vector<ScreenConfig>& screens) {
  if (screens.empty()) return {};
  int64_t left = screens[0].capRect.x, top = screens[0].capRect.y;
  int64_t right = left + screens[0].capRect.width, bottom = top + screens[0].capRect.height;
  for (const auto& s : screens) {
    left = std::min<int64_t>(left, s.capRect.x);
    top = std::min<int64_t>(top, s.capRect.y);
    right = std::max<int64_t>(right, int64_t{s.capRect.x} + s.capRect.width);
    bottom = std::max<int64_t>(bottom, int64_t{s.capRect.y} + s.capRect.height);
  }
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

// What a capturer's start captures, and the id its restarts ask for again.
struct CaptureSelection {
  std::vector<ScreenConfig> screens;
  std::string keptId;
};

// The screen `requested` names, or every screen for an empty id. An id naming no current screen
// falls back to every screen (logged, and restarts then ask for every screen too), unless
// `strict`: then nothing is captured and the id is kept, so that a restart asks for the same
// display again; that answer is nullopt (logged).
inline std::optional<CaptureSelection> SelectCaptureScreens(
    const std::string& requested, const std::vector<ScreenConfig>& screens, bool strict,
    Logger::LogComponent& log) {
  CaptureSelection selection;
  for (const auto& s : screens)
    if (requested.empty() || s.id == requested) selection.screens.push_back(s);
  if (!selection.screens.empty()) {
    selection.keptId = requested;
    return selection;
  }
  if (!requested.empty() && strict) {
    log.Log(Logger::Error, "No displays to capture");
    return std::nullopt;
  }
  if (!requested.empty())
    log.Log(Logger::Error, "Could not find any displays to capture - falling back to all displays");
  selection.screens = screens;
  return selection;
}

}  // namespace zarn
