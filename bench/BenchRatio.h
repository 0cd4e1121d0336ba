#pragma once

// Runs a benchmark program's benchmarks and, at the end, prints each benchmark's ratio to the
// reference it runs beside, one line each:
//
//   ratio <benchmark> / <reference> <measure> <value> <target> <verdict>
//
// `scripts/bench.sh` collects these lines of every program into one table.
//
// The measure "time" compares the cost of one unit of work: items per second when both report
// them, else bytes per second, else the real time of one iteration; a value of 1.20 means 20%
// slower than the reference. Any other measure names a counter of both runs and divides ours by
// the reference's (for example memory growth); against a reference of 0 the value is 1 when ours is
// 0 too and "inf" (failing any target) when it is not. The target is the largest acceptable value;
// 0 means the pair is shown without a target. A measure "inline:<counter>" reads a cost ratio that
// the benchmark measured itself against a reference run inside the same iteration (for example
// two processes exchanging frames, where both sides need the same peer); `reference` then only
// names that reference.

#include <string>
#include <vector>

namespace zarn::bench {

struct Ratio {
  std::string benchmark;  // the function name, then "/" and the arguments when it has any
  std::string reference;
  std::string measure = "time";
  double target = 0;
};

// Initializes Google Benchmark with the command line, runs the selected benchmarks with the
// console output, prints the ratios of the pairs that both ran, and returns the exit code: 1 when
// a target was missed or a benchmark that ran reported an error (its pairs print "failed" and
// "MISSED"), else 0.
// `defaultFlags` go before the command line's own arguments, so that those still override them
// (for example repetitions for a pair whose ratio is close to its target on a noisy machine).
int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios,
                  const std::vector<std::string>& defaultFlags = {});

}  // namespace zarn::bench
