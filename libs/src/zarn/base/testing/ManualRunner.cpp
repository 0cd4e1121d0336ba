/*
 * Runs queued tasks against the manual clock, with Advance hopping from one due time to the next
 * and draining the queue at each stop.
 */
#include "zarn/base/testing/ManualRunner.h"

namespace zarn::test {

size_t ManualRunner::RunUntilIdle() {
  size_t ran = 0;
  while (queue_.RunNextIfDue()) ++ran;
  return ran;
}

size_t ManualRunner::Advance(const TimeVal& delta) {
  const TimeVal end = clock_.Now() + delta;
  size_t ran = RunUntilIdle();
  for (;;) {
    const std::optional<TimeVal> next = queue_.TimeUntilNext();
    if (!next) break;
    const TimeVal due = clock_.Now() + *next;
    // With tasks due in 30 and 250 ms, an advance of 100 stops at 30, then moves the last 70 below
    // and leaves the second task 150 away.
    if (due > end) break;
    clock_.Advance(*next);
    ran += RunUntilIdle();
  }
  clock_.Advance(TimeVal::Until(end, clock_.Now()));
  ran += RunUntilIdle();
  return ran;
}

}  // namespace zarn::test
