#include "zarn/display/ScreenGeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <mutex>

namespace zarn {
namespace {

std::mutex g_mutex;
std::optional<std::vector<QRect>> g_override;  // guarded by g_mutex

}  // namespace

std::vector<QRect> AvailableScreenGeometries() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return *g_override;
  }
  std::vector<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens())
    screens.push_back(screen->availableGeometry());
  return screens;
}

ScopedScreenGeometriesForTesting::ScopedScreenGeometriesForTesting(std::vector<QRect> screens) {
  Set(std::move(screens));
}

ScopedScreenGeometriesForTesting::~ScopedScreenGeometriesForTesting() {
  std::lock_guard lock(g_mutex);
  g_override.reset();
}

void ScopedScreenGeometriesForTesting::Set(std::vector<QRect> screens) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(screens);
}

}  // namespace zarn
