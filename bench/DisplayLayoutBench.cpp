// The packed display layout searches every display order and break for the smallest
// arrangement; beside it, the horizontal layout of the same sizes, which is what a caller
// would do without the search. Counts the allocations of one call: the search must not
// allocate per candidate.

#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "BenchRatio.h"
#include "zarn/display/screens/VirtualDisplayLayout.h"

namespace {

using zarn::VirtualDisplayLayout;

std::vector<VirtualDisplayLayout::Size> Mixed(int64_t n) {
  const std::vector<VirtualDisplayLayout::Size> kinds = {{1920, 1080}, {2560, 1440}, {1280, 1024},
                                                         {3840, 2160}, {1080, 1920}, {1366, 768}};
  std::vector<VirtualDisplayLayout::Size> sizes;
  for (int64_t i = 0; i < n; ++i) sizes.push_back(kinds[i % kinds.size()]);
  return sizes;
}

void Run(benchmark::State& state, const VirtualDisplayLayout& layout) {
  const auto sizes = Mixed(state.range(0));
  const int64_t before = zarn::bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(layout.Layout(sizes));
  state.counters["allocs_per_call"] = static_cast<double>(zarn::bench::Allocations() - before) /
                                      static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_PackedLayout(benchmark::State& state) { Run(state, zarn::PackedVirtualDisplayLayout()); }
void BM_HorizontalLayout(benchmark::State& state) {
  Run(state, zarn::HorizontalVirtualDisplayLayout());
}

BENCHMARK(BM_PackedLayout)->Arg(6)->Arg(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HorizontalLayout)->Arg(6)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The search is thousands of times the strip's cost by design: shown without a target. The
  // allocations per call stay a handful (the order list and the result), not one per candidate.
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_PackedLayout/6", "BM_HorizontalLayout/6", "time", 0},
       {"BM_PackedLayout/12", "BM_HorizontalLayout/12", "time", 0},
       {"BM_PackedLayout/6", "BM_HorizontalLayout/6", "allocs_per_call", 0}});
}
