#pragma once

#include <QRect>
#include <optional>
#include <vector>

namespace zarn {

// The available geometry of every screen, in the order of the Qt screen list. Main thread only.
std::vector<QRect> AvailableScreenGeometries();
// The full geometry of every screen (taskbars included), in the same order. Main thread only.
std::vector<QRect> FullScreenGeometries();

// Test seam: while it lives, AvailableScreenGeometries and FullScreenGeometries answer the given
// lists instead of asking Qt (the offscreen platform has one screen only); without full
// geometries both answer `screens`. Not nestable.
class ScopedScreenGeometriesForTesting {
 public:
  explicit ScopedScreenGeometriesForTesting(std::vector<QRect> screens,
                                            std::vector<QRect> full = {});
  ~ScopedScreenGeometriesForTesting();
  ScopedScreenGeometriesForTesting(const ScopedScreenGeometriesForTesting&) = delete;
  ScopedScreenGeometriesForTesting& operator=(const ScopedScreenGeometriesForTesting&) = delete;
  // Replaces the lists, as a plugged or unplugged monitor would.
  void Set(std::vector<QRect> screens, std::vector<QRect> full = {});
};

}  // namespace zarn
