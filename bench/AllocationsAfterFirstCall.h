#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "AllocationCount.h"

namespace zarn::bench {

// Runs `work` once, then counts the allocations of this thread over the benchmark's iterations
// of it as "allocs_per_call"; any allocation fails the benchmark.
template <typename F>
void CountAllocationsAfterFirstCall(benchmark::State& state, F work) {
  work();
  const int64_t before = ThreadAllocations();
  for (auto _ : state) work();
  const int64_t allocations = ThreadAllocations() - before;
  state.counters["allocs_per_call"] = double(allocations) / double(state.iterations());
  if (allocations != 0) state.SkipWithError("allocates after the first call");
}

}  // namespace zarn::bench
