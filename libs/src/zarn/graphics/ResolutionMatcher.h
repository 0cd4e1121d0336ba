#pragma once

#include <cstdint>
#include <vector>

#include "zarn/base/Logger.h"

namespace zarn {

// Picks, among a monitor's supported modes, the one closest to what a viewer asked for: the
// resolution counts first, then the scale, then the refresh rate. No side effects.
class ResolutionMatcher {
 public:
  struct Mode {
    int32_t width = 0;
    int32_t height = 0;
    float scale = 1.0f;
    uint16_t refreshRate = 0;  // Hz; 0 in a target means "not given" (taken as 60)
    uint64_t index = 0;        // the mode's position in the caller's own list
  };
  // Each in 0..1, 1 meaning identical.
  struct MatchScore {
    double resolution = 0;
    double scale = 0;
    double refresh = 0;
  };

  explicit ResolutionMatcher(const LogComponentPtr& owner);

  // The best candidate (a copy); with no candidates {0, 0, 1.0, 60, 0}. A later candidate
  // replaces the current best only when its score is greater, compared resolution first, then
  // scale, then refresh; a comparison involving NaN (a target dimension of 0) is never greater,
  // so the earlier candidate stays.
  Mode FindBestMatch(const Mode& target) const;
  static MatchScore Score(const Mode& target, const Mode& candidate);

  // Filled by the caller, in its own order.
  std::vector<Mode> candidates;

 private:
  LogComponentPtr log_;
};

}  // namespace zarn
