#pragma once

// What the viewer saw of the counter band (CounterBand.h): the JSON lines aiortc_peer.py writes
// with --counter-log, one {"offer": ns} when it sends its offer and one {"frame": ns, "arrived":
// ns, "counter": n} per decoded frame (decoded, and the arrival of its last packet; n is -1 when
// the frame shows no readable band), times in nanoseconds of CLOCK_MONOTONIC, the clock the drawer
// keeps: both run on the same machine.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarn::host_test {

class CounterLog {
 public:
  struct Frame {
    int64_t decoded = 0;
    int64_t arrived = 0;  // 0 when the viewer did not note it
    int counter = -1;
  };

  // The log at `path` as written so far (a line still being written is left out).
  static CounterLog Read(const std::filesystem::path& path);

  int64_t offer() const { return offer_; }
  const std::vector<Frame>& frames() const { return frames_; }
  // The highest counter any frame showed; -1 when none showed one.
  int LastCounter() const;

  // Against the times each counter's drawing began (`drawn[n]` for counter n), the earliest it
  // can be seen: the first fault of the measurement, empty when there is none. A frame shows a
  // counter that was never drawn, one decoded (or arrived) before it was drawn, or one older than a
  // frame before it; or it arrived after it was decoded.
  std::string Faults(const std::vector<int64_t>& drawn) const;

  // The figures of a run whose counters `first` and above changed the screen at a steady rate.
  // Latency ends at the decode, or with `atArrival` at the arrival of the frame's last packet
  // (the decode where a frame has no arrival noted).
  struct Figures {
    std::vector<double> latencyMs;  // per counter seen: first decode (or arrival) minus draw
    double p50 = 0, p90 = 0, p99 = 0;
    double fps = 0;  // counters seen a second over the span they were drawn in
    int seen = 0;
    double offerToFirstFrameMs = 0;
  };
  Figures Measure(const std::vector<int64_t>& drawn, int first, bool atArrival = false) const;

  // The `q` quantile (0 to 1) of `values` by nearest rank; 0 when empty.
  static double Quantile(std::vector<double> values, double q);

 private:
  int64_t offer_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace zarn::host_test
