/*
 * Parses a viewer's JSON log into frames, checks them against the draw times and reduces them to
 * latency and rate figures. Faults and Measure both use a frame's counter as an index into
 * `drawn`. Measure reports no faults itself, so its figures mean something only when Faults comes
 * back empty for the same `drawn`.
 */
#include "testing/CounterLog.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

namespace zarn::host_test {

CounterLog CounterLog::Read(const std::filesystem::path& path) {
  CounterLog log;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a half-written line parses to a discarded value, which is no object and
    // is skipped below.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    if (entry.contains("offer")) log.offer_ = entry.value("offer", int64_t{0});
    if (entry.contains("frame"))
      log.frames_.push_back({entry.value("frame", int64_t{0}), entry.value("arrived", int64_t{0}),
                             entry.value("counter", -1)});
  }
  return log;
}

int CounterLog::LastCounter() const {
  int last = -1;
  for (const Frame& frame : frames_) last = std::max(last, frame.counter);
  return last;
}

std::string CounterLog::Faults(const std::vector<int64_t>& drawn) const {
  int previous = -1;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const Frame& frame = frames_[i];
    // A frame without a readable counter is passed over and leaves `previous` as it was.
    if (frame.counter < 0) continue;
    const std::string which =
        "frame " + std::to_string(i) + " shows counter " + std::to_string(frame.counter);
    // Has to come before the checks below, which index `drawn` by this counter.
    if (static_cast<size_t>(frame.counter) >= drawn.size()) return which + ", never drawn";
    if (frame.decoded < drawn[static_cast<size_t>(frame.counter)])
      return which + ", decoded " +
             std::to_string((drawn[static_cast<size_t>(frame.counter)] - frame.decoded) / 1000) +
             " us before it was drawn";
    if (frame.arrived > frame.decoded)
      return which + ", arrived " + std::to_string((frame.arrived - frame.decoded) / 1000) +
             " us after it was decoded";
    // An arrival of 0 means none was noted and would otherwise look earlier than the draw.
    if (frame.arrived > 0 && frame.arrived < drawn[static_cast<size_t>(frame.counter)])
      return which + ", arrived " +
             std::to_string((drawn[static_cast<size_t>(frame.counter)] - frame.arrived) / 1000) +
             " us before it was drawn";
    // An equal counter is no fault: several frames may show the same one.
    if (frame.counter < previous)
      return which + " after counter " + std::to_string(previous) + " was shown";
    previous = frame.counter;
  }
  return {};
}

CounterLog::Figures CounterLog::Measure(const std::vector<int64_t>& drawn, int first,
                                        bool atArrival) const {
  Figures figures;
  std::set<int> seen;
  for (const Frame& frame : frames_) {
    // Taken from the log's first frame, even one without a counter; 0 doubles as "not set yet".
    if (figures.offerToFirstFrameMs == 0 && offer_ > 0)
      figures.offerToFirstFrameMs = static_cast<double>(frame.decoded - offer_) / 1e6;
    if (frame.counter < first || static_cast<size_t>(frame.counter) >= drawn.size()) continue;
    // Only the first frame showing a counter counts; repeats would add longer latencies for the
    // same drawing.
    if (!seen.insert(frame.counter).second) continue;
    const int64_t end = atArrival && frame.arrived > 0 ? frame.arrived : frame.decoded;
    figures.latencyMs.push_back(
        static_cast<double>(end - drawn[static_cast<size_t>(frame.counter)]) / 1e6);
  }
  figures.seen = static_cast<int>(seen.size());
  figures.p50 = Quantile(figures.latencyMs, 0.50);
  figures.p90 = Quantile(figures.latencyMs, 0.90);
  figures.p99 = Quantile(figures.latencyMs, 0.99);
  // Needs two counters from `first` on, or the division below would be by zero. Three drawn at 0,
  // 0.5 and 1 s give a span of 1 * 3 / 2 = 1.5 s, so 3 seen make 2 fps.
  if (drawn.size() > static_cast<size_t>(first) + 1) {
    // n counters drawn over n - 1 intervals: a rate of one frame per interval is n / span.
    const double span = static_cast<double>(drawn.back() - drawn[static_cast<size_t>(first)]) /
                        1e9 * static_cast<double>(drawn.size() - first) /
                        static_cast<double>(drawn.size() - first - 1);
    figures.fps = span > 0 ? figures.seen / span : 0;
  }
  return figures;
}

double CounterLog::Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Five values at 0.5 give ceil(2.5) = 3, the third smallest; the clamp lifts rank 0 (`q` of 0)
  // to 1.
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

}  // namespace zarn::host_test
