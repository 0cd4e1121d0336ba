/*
 * Answers the screen rectangles from Qt's screen list, or from a pair of process-wide overrides
 * while a test has installed them. The scoped class fills both overrides together under the mutex
 * and clears both when it goes, after which the next query asks Qt again.
 */
#include "zarn/display/ScreenGeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <mutex>

namespace zarn {
namespace {

std::mutex g_mutex;
std::optional<std::vector<QRect>> g_override;      // guarded by g_mutex
std::optional<std::vector<QRect>> g_fullOverride;  // guarded by g_mutex

}  // namespace

std::vector<QRect> AvailableScreenGeometries() {
  {
    std::lock_guard lock(g_mutex);
    // An override that holds an empty list still counts, and answers no screens.
    if (g_override) return *g_override;
  }
  std::vector<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens())
    screens.push_back(screen->availableGeometry());
  return screens;
}

std::vector<QRect> FullScreenGeometries() {
  {
    std::lock_guard lock(g_mutex);
    if (g_fullOverride) return *g_fullOverride;
  }
  std::vector<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens()) screens.push_back(screen->geometry());
  return screens;
}

ScopedScreenGeometriesForTesting::ScopedScreenGeometriesForTesting(std::vector<QRect> screens,
                                                                   std::vector<QRect> full) {
  Set(std::move(screens), std::move(full));
}

ScopedScreenGeometriesForTesting::~ScopedScreenGeometriesForTesting() {
  std::lock_guard lock(g_mutex);
  g_override.reset();
  g_fullOverride.reset();
}

void ScopedScreenGeometriesForTesting::Set(std::vector<QRect> screens, std::vector<QRect> full) {
  std::lock_guard lock(g_mutex);
  // Must come before the move below, since it may copy `screens`.
  g_fullOverride = full.empty() ? screens : std::move(full);
  g_override = std::move(screens);
}

}  // namespace zarn
