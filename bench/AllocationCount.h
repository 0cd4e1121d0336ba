#pragma once

#include <cstdint>

namespace zarn::bench {

// The heap allocations (operator new) of the whole process since it started, on every thread.
// A benchmark program that links zarn_bench_allocations gets the counting operator new; it
// reads the count before and after the work it measures.
int64_t Allocations();
// The same count for the calling thread only: for work that runs on one thread while other
// threads of the process (a library's own, the logger's) may allocate meanwhile.
int64_t ThreadAllocations();

}  // namespace zarn::bench
