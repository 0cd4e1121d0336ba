#include "zarn/graphics/ResolutionMatcher.h"

#include <algorithm>
#include <cmath>

namespace zarn {

namespace {

// 1 when equal, falling linearly to 0 at a difference of `ref` or more; NaN for a reference of 0.
double Closeness(double ref, double value) {
  return (ref - std::min(std::fabs(ref - value), ref)) / ref;
}

// Lexicographic and NaN-safe: every `>` with a NaN operand is false, and a NaN pair is never
// equal, so a NaN at any level stops the comparison with "not greater".
bool Greater(const ResolutionMatcher::MatchScore& a, const ResolutionMatcher::MatchScore& b) {
  if (a.resolution > b.resolution) return true;
  if (!(a.resolution == b.resolution)) return false;
  if (a.scale > b.scale) return true;
  if (!(a.scale == b.scale)) return false;
  return a.refresh > b.refresh;
}

}  // namespace

ResolutionMatcher::ResolutionMatcher(const LogComponentPtr& owner)
    : log_(owner->CreateChild("resmatch")) {}

ResolutionMatcher::MatchScore ResolutionMatcher::Score(const Mode& target, const Mode& candidate) {
  const double tw = target.width, th = target.height, ts = target.scale;
  const double tr = target.refreshRate == 0 ? 60.0 : target.refreshRate;
  const double cw = candidate.width, ch = candidate.height, cs = candidate.scale;
  const double cr = candidate.refreshRate;
  MatchScore score;
  score.resolution =
      ((Closeness(th, ch) + Closeness(tw, cw)) * 0.5 + Closeness(tw / th, cw / ch)) * 0.5;
  score.scale = Closeness(ts, cs);
  score.refresh = Closeness(tr, cr);
  return score;
}

ResolutionMatcher::Mode ResolutionMatcher::FindBestMatch(const Mode& target) const {
  if (candidates.empty()) return Mode{0, 0, 1.0f, 60, 0};
  size_t best = 0;
  MatchScore bestScore = Score(target, candidates[0]);
  for (size_t i = 1; i < candidates.size(); ++i) {
    const MatchScore score = Score(target, candidates[i]);
    if (Greater(score, bestScore)) {
      best = i;
      bestScore = score;
    }
  }
  return candidates[best];
}

}  // namespace zarn
