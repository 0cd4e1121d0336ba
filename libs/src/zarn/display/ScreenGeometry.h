#pragma once

#include <QRect>
#include <optional>
#include <vector>

namespace zarn {

// The available geometry of every screen, in the order of the Qt screen list. Main thread only.
std::vector<QRect> AvailableScreenGeometries();

// Test seam: while it lives, AvailableScreenGeometries answers the given list instead of asking
// Qt (the offscreen platform has one screen only). Not nestable.
class ScopedScreenGeometriesForTesting {
 public:
  explicit ScopedScreenGeometriesForTesting(std::vector<QRect> screens);
  ~ScopedScreenGeometriesForTesting();
  ScopedScreenGeometriesForTesting(const ScopedScreenGeometriesForTesting&) = delete;
  ScopedScreenGeometriesForTesting& operator=(const ScopedScreenGeometriesForTesting&) = delete;
  // Replaces the list, as a plugged or unplugged monitor would.
  void Set(std::vector<QRect> screens);
};

}  // namespace zarn
